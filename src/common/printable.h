#pragma once

#include <string>
#include <string_view>

namespace kelvaro {

// The text with control characters shown as escapes ("\n", "\r", "\t", "\x1b"), so that a text
// that came from outside (a request line, a reply body, a server's answer) cannot forge lines of
// the log. Every other byte stays as it is.
std::string PrintableText(std::string_view text);

// The text with the user and password of every URL in it ("https://user:secret@host/") replaced
// by "***" ("https://***@host/"). Everything else stays as it is.
std::string WithoutUrlCredentials(std::string_view text);

}  // namespace kelvaro
