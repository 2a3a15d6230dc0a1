#pragma once

#include <string>

namespace kelvaro {

// How NumberText writes a number. Every form is the shortest decimal that reads back to the same
// double; they differ in the exponent and in how the values that are not finite are spelt.
enum class NumberForm {
  // 99.5, 1e+21, 1e-05; "inf", "-inf", "nan" as the standard library spells them.
  kShortest,
  // As kShortest, with "+Inf", "-Inf", "NaN" as the metrics exposition format spells them.
  kExposition,
  // 99.5, 1000000000000000000000, 0.00001: never an exponent; "+Inf", "-Inf", "NaN".
  kNoExponent,
};

std::string NumberText(double value, NumberForm form);

}  // namespace kelvaro
