#include "common/text/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvaro {

std::string NumberText(double value, NumberForm form) {
  if (form != NumberForm::kShortest) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  }
  // Room for the longest fixed form of a double (the smallest subnormal has 324 decimals).
  char buffer[400];
  const auto [end, ec] = form == NumberForm::kNoExponent
                             ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                             : std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

}  // namespace kelvaro
