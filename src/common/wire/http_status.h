#pragma once

#include <string_view>

namespace kelvaro {

// The reason phrase of an HTTP status ("Not Found" for 404), as errors and fakes show it; empty
// for a status not listed.
std::string_view ReasonPhrase(int status);

}  // namespace kelvaro
