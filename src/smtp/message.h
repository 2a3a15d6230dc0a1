#pragma once

#include <string>
#include <string_view>

namespace kelvaro::smtp {

// The whole text of a message, lines ended by LF: "Subject: " and `subject`, "MIME-version: 1.0;",
// "Content-Type: text/" `subtype` "; charset=\"UTF-8\";", an empty line that ends the header block,
// a second empty line (the first line of the body as the receiver sees it), then `body` unchanged.
// No other header: no From, To, Date or Message-ID. The subject is not encoded and the body gets
// no wrapping and no transfer encoding.
std::string ComposeMessage(std::string_view subject, std::string_view subtype, std::string_view body);

// `message` as the DATA section puts it on the wire: every line ends in CR LF (a lone LF or a lone
// CR becomes CR LF, so that no bare CR can pass for the end of the data), a line that begins with
// "." gets a second one, and the text ends with a line end and the closing "." line.
std::string DataSection(std::string_view message);

}  // namespace kelvaro::smtp
