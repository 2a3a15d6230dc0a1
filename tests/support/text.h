#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro::test {

// `text` without the "YYYY/MM/DD HH:MM:SS " prefix of each process-log line (other lines unchanged).
std::string StripLogPrefixes(std::string_view text);

// How many times `part` stands in `text`; occurrences may overlap ("\nA\n" twice in "\nA\nA\n").
size_t CountOf(std::string_view text, std::string_view part);

}  // namespace kelvaro::test
