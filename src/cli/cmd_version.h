#pragma once

#include <string_view>

namespace kelvaro::cli {

// The program's version text; `version` prints it and GET /version serves it.
inline constexpr std::string_view kVersion = "1.8.0";

inline std::string_view Version() { return kVersion; }

}  // namespace kelvaro::cli
