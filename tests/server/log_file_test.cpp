#include "server/log_file.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/local_http.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelvaro::server {
namespace {

using test::BackgroundKelvaro;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(LogFileTest, AppendsAndReopensByNameWithTheSameModeRule) {
  TempDir dir;
  const ScopedUmask umask(027);
  const auto path = dir / "kelvaro.log";
  WriteFile(path, "earlier\n");
  ::chmod(path.c_str(), 0600);

  auto file = LogFile::Open(path);
  ASSERT_TRUE(file) << file.error().Message();
  (*file)->Write("one\n");
  std::filesystem::rename(path, dir / "kelvaro.log.1");
  (*file)->Write("two\n");
  ASSERT_TRUE((*file)->Reopen());
  (*file)->Write("three\n");

  EXPECT_EQ("earlier\none\ntwo\n", ReadFile(dir / "kelvaro.log.1"));
  EXPECT_EQ("three\n", ReadFile(path));
  EXPECT_EQ(0640u, modeOf(path)) << "0666 less the umask";

  // Reopening a file that is still there appends to it.
  ASSERT_TRUE((*file)->Reopen());
  (*file)->Write("four\n");
  EXPECT_EQ("three\nfour\n", ReadFile(path));
}

TEST(LogFileTest, FailedReopenKeepsWritingToTheOpenFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  const auto path = dir / "logs" / "kelvaro.log";
  auto file = LogFile::Open(path);
  ASSERT_TRUE(file);
  std::filesystem::rename(dir / "logs", dir / "rotated");

  const auto reopened = (*file)->Reopen();
  ASSERT_FALSE(reopened);
  EXPECT_EQ("error reopening file: open " + path.string() + ": No such file or directory",
            reopened.error().Message());
  (*file)->Write("still here\n");
  EXPECT_EQ("still here\n", ReadFile(dir / "rotated" / "kelvaro.log"));

  // A log file that cannot be opened leaves the process log where it was.
  std::ostringstream standardError;
  StreamSink sink(standardError);
  ProcessLog processLog(sink);
  const auto missing = LogToFile(processLog, dir / "none" / "kelvaro.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ("error opening file: open " + (dir / "none" / "kelvaro.log").string() + ": No such file or directory",
            missing.error().Message());
  processLog.Write("on standard error");
  EXPECT_TRUE(standardError.str().ends_with(" on standard error\n")) << standardError.str();
}

TEST(LogFileTest, RotationWhileTasksWriteLosesAndSplitsNoLine) {
  TempDir dir;
  const auto path = dir / "kelvaro.log";
  auto opened = LogFile::Open(path);
  ASSERT_TRUE(opened);
  LogFile& file = **opened;

  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  // Long lines, so that a line cut in two would show.
  const std::string padding(300, 'x');
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kLines; ++n) {
        file.Write("w" + std::to_string(w) + " " + std::to_string(n) + " " + padding + "\n");
        ++written;
      }
    });
  }
  // Three rotations while the writers run.
  std::vector<std::filesystem::path> files;
  for (int r = 1; r <= 3; ++r) {
    while (written.load() < r * kWriters * kLines / 4) std::this_thread::yield();
    files.push_back(dir / ("kelvaro.log." + std::to_string(r)));
    std::filesystem::rename(path, files.back());
    EXPECT_TRUE(file.Reopen());
  }
  for (std::thread& writer : writers) writer.join();
  files.push_back(path);

  // Every line whole, each exactly once, each writer's lines in order through the files.
  const std::regex whole("w(\\d) (\\d+) " + padding);
  std::vector<int> next(kWriters, 0);
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    ASSERT_TRUE(text.empty() || text.ends_with('\n')) << f;
    for (const std::string& line : linesOf(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << f << ": " << line.substr(0, 40);
      const int w = std::stoi(m[1]);
      ASSERT_EQ(next[w], std::stoi(m[2])) << "writer " << w << " in " << f;
      ++next[w];
    }
  }
  EXPECT_EQ(std::vector<int>(kWriters, kLines), next);
}

// The service, told by SIGHUP after its log file was renamed, writes on into a new file by the old
// name; a client keeps making requests (each writes an echo line) all the while.
TEST(LogRotationProgramTest, SighupAfterRenameMovesTheServiceToANewFileLosingNothing) {
  TempDir dir;
  const auto folder = dir / "etc";
  std::filesystem::create_directories(folder);
  const int port = test::FreePort();
  WriteFile(folder / "settings.toml", "PORT = " + std::to_string(port) + "\nALERT_API_BASE_URL = \"http://127.0.0.1:9\"\n");
  const auto log = dir / "kelvaro.log";
  const auto rotated = dir / "kelvaro.log.1";

  BackgroundKelvaro service({"start"}, folder, log);
  ASSERT_TRUE(service.WaitForErr("Server started at: "));
  ASSERT_TRUE(test::WaitUntilListening(port));

  // One request after the other until stopped (also when the test ends early).
  struct Client {
    explicit Client(int port)
        : thread([this, port] {
            for (int n = 0; !stop.load(); ++n) {
              // Paced below the request log's 50 lines a second, so that every request is logged.
              std::this_thread::sleep_for(std::chrono::milliseconds(25));
              const auto reply = test::AskLocal(port, "/line/" + std::to_string(n));
              if (!reply || reply->status != 404) {
                ADD_FAILURE() << "request " << n << " was not answered";
                return;
              }
              ++answered;
            }
          }) {}
    ~Client() { Stop(); }
    void Stop() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    bool WaitForAnswers(int count) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (answered.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return answered.load() >= count;
    }
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread thread;
  } client(port);

  ASSERT_TRUE(client.WaitForAnswers(30));
  std::filesystem::rename(log, rotated);
  service.Signal(SIGHUP);
  // The service makes the new file when it reopens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(log)) << "no new log file after SIGHUP";
  ASSERT_TRUE(client.WaitForAnswers(client.answered.load() + 30));
  client.Stop();
  const int total = client.answered.load();

  service.Signal(SIGTERM);
  const auto result = service.Finish();
  EXPECT_EQ(0, result.exitStatus) << "SIGHUP ended the service";
  EXPECT_EQ(modeOf(rotated), modeOf(log)) << "both made by the program, with the same mode rule";

  // Every line of both files is a whole log line; the echo lines of the requests, old file first,
  // are exactly the requests in order: none lost, none twice.
  const std::string before = ReadFile(rotated);
  const std::string after = ReadFile(log);
  ASSERT_TRUE(before.ends_with('\n'));
  const std::regex logLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::vector<std::string> echoes;
  size_t echoesBefore = 0;
  for (const std::string* text : {&before, &after}) {
    for (const std::string& line : linesOf(*text)) {
      ASSERT_TRUE(std::regex_match(line, logLine)) << line;
      if (line.find(" GET /line/") != std::string::npos) echoes.push_back(line.substr(line.find("GET /line/")));
    }
    if (text == &before) echoesBefore = echoes.size();
  }
  ASSERT_EQ(static_cast<size_t>(total), echoes.size());
  for (int n = 0; n < total; ++n) EXPECT_EQ("GET /line/" + std::to_string(n), echoes[n]);
  EXPECT_GE(echoesBefore, 30u);
  EXPECT_GE(echoes.size() - echoesBefore, 30u);
  EXPECT_NE(std::string::npos, before.find(" Server started at: "));
  EXPECT_NE(std::string::npos, after.find(" server shutting down gracefully...\n"));
}

}  // namespace
}  // namespace kelvaro::server
