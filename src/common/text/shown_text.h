#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro {

// `text` as one line of at most `maxBytes` bytes, for a terminal: control characters (line breaks,
// terminal escapes that a file or a peer may hold) become spaces, bytes that are not UTF-8 become
// "?", and a longer text is cut at a character boundary and ends in "...".
std::string ShownLine(std::string_view text, size_t maxBytes);

}  // namespace kelvaro
