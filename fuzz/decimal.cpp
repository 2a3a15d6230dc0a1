// The decimal reader of balance texts. What it accepts, the C library must read as the same number:
// strtod rounds correctly too, and accepts everything the plain decimal grammar does.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "restapi/smsapi/smsclubmobi/sms_club_mobi_api.h"

using kelvaro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(kelvaro::fuzz::AsText(data, size));
  const auto value = kelvaro::restapi::smsapi::smsclubmobi::ParseDecimal(text);
  if (!value) {
    Require(!value.error().Message().empty(), "a refused text has an error text");
    return 0;
  }
  Require(text.find('\0') == std::string::npos, "an accepted text holds no NUL");
  char* end = nullptr;
  errno = 0;
  const double expected = std::strtod(text.c_str(), &end);
  Require(end == text.c_str() + text.size(), "the C library reads the whole accepted text");
  Require(std::isfinite(*value), "an accepted number is finite");
  Require(*value == expected && std::signbit(*value) == std::signbit(expected), "the C library reads the same number");
  return 0;
}
