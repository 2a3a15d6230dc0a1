#include "common/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro::files {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

TEST(ReplaceFile, WritesNewContentWithMode0644LessUmaskAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir / "data";
  WriteFile(path, "old");
  ::chmod(path.c_str(), 0600);
  const mode_t old = ::umask(022);
  ASSERT_TRUE(ReplaceFile(path, "new"));
  ::umask(old);
  EXPECT_EQ("new", ReadFile(path));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

TEST(ReplaceFile, FailureLeavesTheOldFileWhole) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  const auto path = dir / "data";
  WriteFile(path, "precious");
  ::chmod(dir.Path().c_str(), 0555);
  const auto result = ReplaceFile(path, "new");
  ::chmod(dir.Path().c_str(), 0755);
  ASSERT_FALSE(result);
  EXPECT_NE(std::string::npos, result.error().Message().find("Permission denied"));
  EXPECT_EQ("precious", ReadFile(path));
}

TEST(ReplaceFile, TargetThatIsAFolderIsAnErrorAndStaysUntouched) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  WriteFile(dir / "data" / "inside", "x");
  EXPECT_FALSE(ReplaceFile(dir / "data", "new"));
  EXPECT_EQ("x", ReadFile(dir / "data" / "inside"));
  // The temporary file is gone again.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

TEST(CreateFolders, CreatesParentsWithMode0755AndAcceptsAnExistingFolder) {
  TempDir dir;
  const auto folder = dir / "a" / "b";
  const mode_t old = ::umask(077);
  ASSERT_TRUE(CreateFolders(folder));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_TRUE(CreateFolders(folder));
  WriteFile(dir / "file", "");
  EXPECT_FALSE(CreateFolders(dir / "file" / "sub"));
}

TEST(ReadWholeFile, ReportsMissingFileWithItsErrno) {
  TempDir dir;
  int err = 0;
  const auto content = ReadWholeFile(dir / "missing", &err);
  ASSERT_FALSE(content);
  EXPECT_EQ(ENOENT, err);
  EXPECT_EQ("open " + (dir / "missing").string() + ": No such file or directory", content.error().Message());
}

}  // namespace
}  // namespace kelvaro::files
