// The packages under src/ stand in the layers that the "Layers" block of doc/ARCHITECTURE.md
// draws; these tests read that block and every quoted include of the sources, and name each include
// that points up or sideways.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

// Each package with its level, 0 for the bottom line; packages on one line share a level.
using Layers = std::map<std::string, int, std::less<>>;

// The fenced block after the "## Layers" heading of `note`, read top down, one level a line and
// packages on a line separated by blanks. None when the section or its block is missing.
std::optional<Layers> ReadLayers(std::istream& note) {
  std::string line;
  while (std::getline(note, line) && line != "## Layers") {
  }
  while (std::getline(note, line) && !line.starts_with("```")) {
    if (line.starts_with("## ")) return std::nullopt;
  }
  std::vector<std::vector<std::string>> lines;
  while (std::getline(note, line) && !line.starts_with("```")) {
    std::istringstream words(line);
    std::vector<std::string> packages;
    for (std::string word; words >> word;) packages.push_back(word);
    if (!packages.empty()) lines.push_back(std::move(packages));
  }
  if (lines.empty()) return std::nullopt;
  Layers layers;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const std::string& package : lines[i]) layers[package] = static_cast<int>(lines.size() - 1 - i);
  }
  return layers;
}

// Every include of the files under `src` that breaks `layers`, as "path:line: text (why)", in path
// order. Quoted includes must name a package ("pkg/file.h") that is the file's own or on a lower
// level; a folder under `src` that `layers` does not place is reported too.
std::vector<std::string> Violations(const fs::path& src, const Layers& layers) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
    if (entry.is_directory() && !layers.contains(entry.path().filename().string())) {
      found.push_back(entry.path().filename().string() + "/: a package that the layers do not place");
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]*)\")");
  for (const fs::path& file : files) {
    const fs::path relative = file.lexically_relative(src);
    const std::string package = relative.begin()->string();
    const auto own = layers.find(package);
    if (own == layers.end() || relative.begin()->string() == relative.string()) continue;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string target = match[1].str();
      const std::string where = "src/" + relative.string() + ":" + std::to_string(number) + ": " + line;
      const size_t slash = target.find('/');
      const auto other = slash == std::string::npos ? layers.end() : layers.find(target.substr(0, slash));
      if (other == layers.end()) {
        found.push_back(where + " (not a \"package/file\" path)");
      } else if (other->first != package && other->second >= own->second) {
        found.push_back(where + " (" + package + " may not include " + other->first +
                        (other->second == own->second ? ", which stands beside it)" : ", which stands above it)"));
      }
    }
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Layers, EveryIncludeUnderSrcPointsDown) {
  std::ifstream note(fs::path(KELVARO_SOURCE_ROOT) / "doc/ARCHITECTURE.md");
  ASSERT_TRUE(note) << "doc/ARCHITECTURE.md cannot be read";
  const auto layers = ReadLayers(note);
  ASSERT_TRUE(layers) << "doc/ARCHITECTURE.md has no \"## Layers\" section with a fenced block of packages";
  // The note's order, so that an edit of the block that loses a package or a line shows here.
  const Layers expected = {{"common", 0},  {"region", 1},  {"settings", 2},  {"storage", 3},   {"state", 3},
                           {"metrics", 4}, {"restapi", 5}, {"etcd", 6},      {"tracking", 7},  {"smtp", 8},
                           {"cli_utils", 9}, {"cli", 10},  {"server", 10},   {"main", 11}};
  EXPECT_EQ(expected, *layers);
  const std::vector<std::string> violations = Violations(fs::path(KELVARO_SOURCE_ROOT) / "src", *layers);
  EXPECT_TRUE(violations.empty()) << "Includes against the layers of doc/ARCHITECTURE.md:\n" << Joined(violations);
}

// A folder that grows past eight pairs of files hides its themes: they get folders of their own.
TEST(Layers, NoFolderUnderSrcHoldsMoreThanEightPairsOfFiles) {
  std::map<std::string, std::set<std::string>> stems;
  const fs::path src = fs::path(KELVARO_SOURCE_ROOT) / "src";
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    stems[entry.path().parent_path().lexically_relative(src).string()].insert(entry.path().stem().string());
  }
  ASSERT_FALSE(stems.empty());
  std::string crowded;
  for (const auto& [folder, names] : stems) {
    if (names.size() > 8) crowded += "src/" + folder + ": " + std::to_string(names.size()) + " pairs\n";
  }
  EXPECT_EQ("", crowded);
}

// The check itself, on a small tree: what it must let through and what it must name.
TEST(Layers, TheCheckNamesEachIncludeUpSidewaysOrOutsideThePackages) {
  std::istringstream readme("# x\n## Layers\ntext\n```\nmain\ncli server\nstorage\ncommon\n```\n## Next\n");
  const auto layers = ReadLayers(readme);
  ASSERT_TRUE(layers);
  ASSERT_EQ((Layers{{"common", 0}, {"storage", 1}, {"cli", 2}, {"server", 2}, {"main", 3}}), *layers);

  test::TempDir dir;
  const fs::path src = dir / "src";
  for (const char* folder : {"common", "storage", "cli/sub", "server", "main", "stray"}) fs::create_directories(src / folder);
  test::WriteFile(src / "common/a.h", "#include <vector>\n#include \"common/b.h\"\n");
  test::WriteFile(src / "storage/s.cpp", "#include \"storage/s.h\"\n#include \"common/a.h\"\n  #  include \"cli/c.h\"\n");
  test::WriteFile(src / "cli/sub/c.cpp", "// #include \"main/app.h\" in a comment is no include\n#include \"server/x.h\"\n");
  test::WriteFile(src / "server/x.cpp", "#include \"x.h\"\n#include \"storage/s.h\"\n");
  test::WriteFile(src / "main/m.cpp", "#include \"cli/c.h\"\n#include \"server/x.h\"\n#include \"gen/version.h\"\n");
  test::WriteFile(src / "CMakeLists.txt", "#include \"main/m.h\"\n");

  EXPECT_EQ((std::vector<std::string>{
                "stray/: a package that the layers do not place",
                "src/cli/sub/c.cpp:2: #include \"server/x.h\" (cli may not include server, which stands beside it)",
                "src/main/m.cpp:3: #include \"gen/version.h\" (not a \"package/file\" path)",
                "src/server/x.cpp:1: #include \"x.h\" (not a \"package/file\" path)",
                "src/storage/s.cpp:3:   #  include \"cli/c.h\" (storage may not include cli, which stands above it)",
            }),
            Violations(src, *layers));

  std::istringstream noSection("# x\n## Layout\n```\nmain\n```\n");
  EXPECT_FALSE(ReadLayers(noSection));
}

}  // namespace
}  // namespace kelvaro
