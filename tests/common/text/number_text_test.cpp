/*
 * Checks how a double is written as text in three forms: the shortest, the exposition form and the
 * one without an exponent. All aim at the fewest digits that still read back as the same value,
 * and they differ in the spelling of exponents and of special values. A table covers ordinary and
 * special numbers, and a second test covers the ends of the range.
 */
#include "common/text/number_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

TEST(NumberText, EachFormWritesTheShortestRoundTripInItsOwnSpelling) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* shortest;
    const char* exposition;
    const char* noExponent;
  };
  // The switch to an exponent shows between 0.001, written plainly, and 0.0001, written 1e-04 in
  // the first two forms. Negative zero keeps its sign. Infinity and NaN are lower case in the
  // shortest form alone.
  const Case cases[] = {
      {100, "100", "100", "100"},
      {99.5, "99.5", "99.5", "99.5"},
      {56.78, "56.78", "56.78", "56.78"},
      {0.1, "0.1", "0.1", "0.1"},
      {-1, "-1", "-1", "-1"},
      {0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1e21, "1e+21", "1e+21", "1000000000000000000000"},
      {0.00001, "1e-05", "1e-05", "0.00001"},
      {0.0001, "1e-04", "1e-04", "0.0001"},
      {0.001, "0.001", "0.001", "0.001"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324", nullptr},
      {kInf, "inf", "+Inf", "+Inf"},
      {-kInf, "-inf", "-Inf", "-Inf"},
      {std::nan(""), "nan", "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortest);
    EXPECT_EQ(c.shortest, NumberText(c.value, NumberForm::kShortest));
    EXPECT_EQ(c.exposition, NumberText(c.value, NumberForm::kExposition));
    // A null entry marks a text too long for the table; the next test checks that value by reading
    // it back.
    if (c.noExponent != nullptr) {
      EXPECT_EQ(c.noExponent, NumberText(c.value, NumberForm::kNoExponent));
    }
  }
}

TEST(NumberText, TheFormWithoutExponentReadsBackEvenAtTheEndsOfTheRange) {
  // The smallest subnormal is 0. and 323 zeros before its digit; the largest double has 309 digits.
  for (const double value : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max()}) {
    const std::string text = NumberText(value, NumberForm::kNoExponent);
    EXPECT_EQ(std::string::npos, text.find('e')) << text;
    // Exact equality is meant here: a digit too few would read back as a neighbouring double.
    EXPECT_EQ(value, std::strtod(text.c_str(), nullptr)) << text;
  }
}

}  // namespace
}  // namespace kelvaro
