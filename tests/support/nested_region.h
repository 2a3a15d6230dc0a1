#pragma once

#include <string>

namespace kelvaro::test {

// A region object whose "regionChildIds" nest `depth` regions in all, the innermost with an empty
// list: {"regionChildIds":[{"regionChildIds":[ ... ]}]}. Made on demand, as a tree deep enough to
// matter would make a large file.
inline std::string NestedRegionJson(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"regionChildIds":[)";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text;
}

}  // namespace kelvaro::test
