#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

// Standard base64 with padding and without line breaks (RFC 4648 section 4), on OpenSSL: as etcd's
// gateway writes keys and values and an SMTP login is sent.
std::string Base64Encode(std::string_view data);
// The bytes of `text`, or none unless `text` is canonical padded standard base64 (the only form
// Base64Encode gives): no blanks, no line breaks, zero bits after the last byte.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kelvaro
