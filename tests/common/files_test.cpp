/*
 * Checks the file helpers on real files in temporary folders, looking at contents, permission
 * bits, owners and error texts. Most of it is about ReplaceFile, which must either put the whole
 * new content in place with the right mode and owner, or fail and leave the old file as it was.
 * Some tests need root and others need an ordinary user, so they skip themselves under the wrong
 * one. Tests that change the umask set it back, because it belongs to the whole process.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro::files {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A failed stat is recorded as a test failure, and the result is then all zeros.
struct stat statOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st;
}

TEST(ReplaceFile, ANewFileGetsMode0644LessUmaskAndNoTemporaryFileIsLeft) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const auto path = dir / "data";
    const mode_t old = ::umask(mask);
    const auto result = ReplaceFile(path, "new");
    ::umask(old);
    // Checked after the umask is restored, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ("new", ReadFile(path));
    // Mask 022 leaves 0644 as it is; mask 077 takes away the group and other bits and gives 0600.
    EXPECT_EQ(0644u & ~mask, statOf(path).st_mode & 07777);
    // One entry in the folder means that the target is there and nothing else was left beside it.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
  }
}

TEST(ReplaceFile, ARewriteUnderAnyUmaskKeepsTheOldModeOwnerAndGroup) {
  TempDir dir;
  const auto path = dir / "data";
  WriteFile(path, "old");
  // Another owner and group than the writer's, as a service user's file has; only root can do that.
  const bool root = ::geteuid() == 0;
  // An ordinary user cannot give files away, so without root the test keeps its own ids and mainly
  // checks the mode.
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t group = root ? 4343 : ::getegid();
  ASSERT_EQ(0, ::chown(path.c_str(), owner, group));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  const mode_t old = ::umask(077);
  const auto result = ReplaceFile(path, "new");
  ::umask(old);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ("new", ReadFile(path));
  const struct stat st = statOf(path);
  // A file newly created under umask 077 would have lost the group's read bit, so 0640 shows that
  // the mode was taken from the old file.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(owner, st.st_uid);
  EXPECT_EQ(group, st.st_gid);
}

TEST(ReplaceFile, AWriterWhoCannotKeepTheOwnerGetsAnErrorAndTheOldFileStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user and to become another user";
  TempDir dir;
  const auto path = dir / "data";
  WriteFile(path, "precious");
  // Open modes on the file and the folder rule out a plain permission error, so that keeping the
  // owner is what fails.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0777));
  // An ordinary user who may write the file and the folder, but may not give a file to root.
  const pid_t child = ::fork();
  // The user change happens in a child process, because a process that has given up root this way
  // could not get it back for the checks that follow.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. Status
    // 3 keeps a failed setup apart from a failed check, which gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto result = ReplaceFile(path, "new");
    ::_exit(!result && result.error().Message().find("keep the owner and group of " + path.string()) == 0 ? 0 : 1);
  }
  int status = 0;
  // The child's exit status is its one way to report, since test failures recorded in a forked
  // process do not reach the parent.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: no such error; 3: could not become another user";
  EXPECT_EQ("precious", ReadFile(path));
  EXPECT_EQ(0u, statOf(path).st_uid);
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

TEST(ReplaceFile, FailureLeavesTheOldFileWhole) {
  // Root is not bound by the folder's mode, so the replacement would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  const auto path = dir / "data";
  WriteFile(path, "precious");
  ::chmod(dir.Path().c_str(), 0555);
  const auto result = ReplaceFile(path, "new");
  ::chmod(dir.Path().c_str(), 0755);
  // Comes after the folder is writable again, so a failed check does not leave a read-only folder
  // behind.
  ASSERT_FALSE(result);
  EXPECT_NE(std::string::npos, result.error().Message().find("Permission denied"));
  EXPECT_EQ("precious", ReadFile(path));
}

TEST(ReplaceFile, TargetThatIsAFolderIsAnErrorAndStaysUntouched) {
  TempDir dir;
  // The folder has a file in it, so the test also shows that the failure does not empty or replace
  // it.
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
  // Umask 077 would turn 0755 into 0700, so folders must get their mode in spite of the umask,
  // unlike a new file from ReplaceFile.
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_TRUE(CreateFolders(folder));
  WriteFile(dir / "file", "");
  // A regular file in the middle of the path cannot hold a subfolder, so this must be an error.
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

TEST(ReadSmallFile, ReadsOnlyASmallRegularFileAndNeverWaits) {
  TempDir dir;
  WriteFile(dir / "small", "12345");
  ASSERT_EQ(0, ::chmod((dir / "small").c_str(), 0640));
  // The limit is inclusive: 5 bytes pass with a limit of 5, and the same file is refused below
  // with a limit of 4.
  const auto small = ReadSmallFile(dir / "small", 5);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ("12345", small->content);
  EXPECT_EQ(0640u, small->mode & 0777);
  EXPECT_TRUE(S_ISREG(small->mode));

  std::filesystem::create_directory(dir / "folder");
  // A pipe with no writer: an open that waited would hang here.
  ASSERT_EQ(0, ::mkfifo((dir / "pipe").c_str(), 0600));
  const std::pair<const char*, std::string> refused[] = {
      {"small", "is 5 bytes, over the limit of 4 bytes; not read"},
      {"folder", "is a folder, not a file"},
      {"pipe", "is not a regular file"},
      {"missing", "cannot be read: No such file or directory"},
  };
  for (const auto& [name, error] : refused) {
    int err = 0;
    const auto read = ReadSmallFile(dir / name, 4, &err);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(error, read.error().Message()) << name;
    // The error number is set when the system reports the failure, as for the missing file. The
    // other refusals are decisions of the function itself and leave it at 0.
    EXPECT_EQ(std::string_view(name) == "missing" ? ENOENT : 0, err) << name;
  }
}

}  // namespace
}  // namespace kelvaro::files
