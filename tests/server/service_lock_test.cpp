#include "server/service_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/command_fixture.h"
#include "common/files.h"
#include "support/alert_replies.h"
#include "support/fake_http_server.h"
#include "support/local_http.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::server {
namespace {

using test::BackgroundKelvaro;
using test::CannedReply;
using test::FakeHttpServer;
using test::ReadFile;
using test::RunKelvaro;
using test::StripLogPrefixes;
using test::TempDir;
using test::WriteFile;

TEST(ServiceLockTest, OneHolderPerFolderUntilItGoes) {
  TempDir dir;
  const std::string taken = "another kelvaro service is already running with the configuration in " + dir.Path().string();
  {
    auto first = ServiceLock::Acquire(dir.Path());
    ASSERT_TRUE(first) << first.error().Message();
    const auto second = ServiceLock::Acquire(dir.Path());
    ASSERT_FALSE(second);
    EXPECT_EQ(taken, second.error().Message());
    // The same folder by another name is the same lock.
    const auto viaDot = ServiceLock::Acquire(dir.Path() / ".");
    EXPECT_FALSE(viaDot);

    // The data files' lock is another lock: the management commands never wait for the service.
    const auto dataLock = files::FileLock::Acquire(dir / ".kelvaro.lock");
    EXPECT_TRUE(dataLock) << dataLock.error().Message();

    // Moved, it is still held.
    ServiceLock moved = std::move(*first);
    EXPECT_FALSE(ServiceLock::Acquire(dir.Path()));
  }
  EXPECT_TRUE(ServiceLock::Acquire(dir.Path())) << "let go with its owner";

  const auto missing = ServiceLock::Acquire(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + (dir / "missing" / ".service.lock").string() + ": No such file or directory",
            missing.error().Message());
}

TEST(ServiceLockTest, TheLockFilesAreForTheirOwnerAlone) {
  TempDir dir;
  const auto serviceLock = ServiceLockPath(dir.Path());
  const auto dataLock = dir / ".kelvaro.lock";
  ASSERT_TRUE(ServiceLock::Acquire(dir.Path()));
  ASSERT_TRUE(files::FileLock::Acquire(dataLock));
  for (const auto& path : {serviceLock, dataLock}) {
    EXPECT_EQ(std::filesystem::perms(0600), std::filesystem::status(path).permissions() & std::filesystem::perms::all)
        << path;
    // One left open to others by an earlier version is closed to them when it is next taken.
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  ASSERT_TRUE(ServiceLock::Acquire(dir.Path()));
  ASSERT_TRUE(files::FileLock::Acquire(dataLock));
  for (const auto& path : {serviceLock, dataLock}) {
    EXPECT_EQ(std::filesystem::perms(0600), std::filesystem::status(path).permissions() & std::filesystem::perms::all)
        << path;
  }
}

// Two `start`s on one configuration, with the outside services on loopback: a subscription to
// Kyiv oblast, the alert service, and TurboSMS that takes every SMS.
class OneServicePerConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    WriteFile(folder_ / "settings.toml",
              "PORT = " + std::to_string(port_) + "\nALERT_API_BASE_URL = \"" + alerts_.BaseUrl() +
                  "\"\nTURBOSMS_API_BASE_URL = \"" + turbo_.BaseUrl() +
                  "\"\nNOTIFICATION_METHODS = []\n"
                  "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_ORIGINATOR = \"ALERT\"\n"
                  "SMS_API_KEY = \"turbo-key\"\n");
    WriteFile(folder_ / "storage.data", test::kKyivSubscription);
    WriteFile(folder_ / "templates.conf", test::kTwoTemplates);
    alerts_.Reply("GET", "/api/v3/regions", {200, test::SampleRegionsJson()});
    alerts_.Reply("GET", "/api/v3/alerts/9", {200, "[]"});
    alerts_.Reply("GET", "/api/v3/alerts/1", {200, "[]"});
    alertsNow(1, "");
    turbo_.Reply("POST", "/message/send.json", {200, R"({"response_code":0,"response_status":"OK"})"});
    turbo_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
  }

  // The alert service now reports `counter`, and Kyiv oblast under alert when `regions` is "9".
  void alertsNow(int counter, const std::string& regions) {
    alerts_.Reply("GET", "/api/v3/alerts", test::AlertListReply(regions.empty() ? std::vector<std::string>{}
                                                                                : std::vector<std::string>{regions}));
    alerts_.Reply("GET", "/api/v3/alerts/status", test::StatusReply(counter));
  }

  std::vector<std::string> sends() const {
    std::vector<std::string> bodies;
    for (const auto& r : turbo_.Requests()) {
      if (r.method == "POST" && r.path == "/message/send.json") bodies.push_back(r.body);
    }
    return bodies;
  }

  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "etc";
  int port_ = test::FreePort();
  FakeHttpServer alerts_, turbo_;
};

TEST_F(OneServicePerConfigurationTest, SecondStartExitsAtOnceAndEachSmsLeavesOnce) {
  BackgroundKelvaro first({"start"}, folder_, dir_ / "first.log");
  ASSERT_TRUE(first.WaitForErr("Waiting for new events...\n"));
  ASSERT_TRUE(test::WaitUntilListening(port_));

  const auto second = RunKelvaro({"start"}, folder_, "", dir_ / "second.log", std::chrono::seconds(10));
  EXPECT_EQ(1, second.exitStatus);
  EXPECT_EQ("another kelvaro service is already running with the configuration in " + folder_.string() + "\n",
            StripLogPrefixes(second.err));
  EXPECT_NE(second.err, StripLogPrefixes(second.err)) << "a line of the process log";
  EXPECT_EQ("", second.out);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second.log")) << "the log file was touched";

  // The first service keeps its port...
  const auto version = test::AskLocal(port_, "/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(200, version->status);

  // ...and is the only one that texts: the alarm and then the clear, once each.
  alertsNow(2, "9");
  ASSERT_TRUE(first.WaitForErr("Alert started: Київська область(9)\n"));
  alertsNow(3, "");
  ASSERT_TRUE(first.WaitForErr("Alert finished: Київська область(9)\n"));
  ASSERT_TRUE(turbo_.WaitForCount("POST", "/message/send.json", 2));
  const auto texts = sends();
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("Тривога")) << texts[0];
  EXPECT_NE(std::string::npos, texts[1].find("Відбій")) << texts[1];

  first.Signal(SIGTERM);
  const auto result = first.Finish();
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ(2u, sends().size());

  // Once the first has ended, a new service starts on the same configuration.
  BackgroundKelvaro next({"start"}, folder_, dir_ / "first.log");
  ASSERT_TRUE(next.WaitForErr("Waiting for new events...\n"));
  next.Signal(SIGTERM);
  EXPECT_EQ(0, next.Finish().exitStatus);
}

TEST_F(OneServicePerConfigurationTest, ManagementCommandsWorkWhileTheServiceRuns) {
  BackgroundKelvaro service({"start"}, folder_, dir_ / "kelvaro.log");
  ASSERT_TRUE(service.WaitForErr("Waiting for new events...\n"));

  const auto add = RunKelvaro({"monitor", "add"}, folder_, "3\n0671234567\nq\n1\n2\n");
  EXPECT_EQ(0, add.exitStatus) << add.err;
  EXPECT_TRUE(add.err.ends_with("Subscription saved successfully\n")) << add.err;
  EXPECT_NE(std::string::npos, ReadFile(folder_ / "storage.data").find("0671234567"));

  const auto remove = RunKelvaro({"template", "remove", "2"}, folder_, "y\n");
  EXPECT_EQ(0, remove.exitStatus) << remove.err;
  const std::string templates = ReadFile(folder_ / "templates.conf");
  EXPECT_NE(std::string::npos, templates.find("Тривога")) << templates;
  EXPECT_EQ(std::string::npos, templates.find("Відбій")) << templates;

  service.Signal(SIGTERM);
  const auto result = service.Finish();
  EXPECT_EQ(0, result.exitStatus);
}

// A reader of the configuration folder (another user in the folder's group, as the package sets it
// up) holds a lock on the folder and on every file in it that it can open: the service still starts
// and a management command does not wait.
TEST_F(OneServicePerConfigurationTest, AReaderOfTheFolderHoldsNoLockThatMatters) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the reader as another user";
  constexpr gid_t kReaders = 64123;
  constexpr uid_t kReader = 65534;
  // The locks as a service and a command before made them; the folder root's and the group's.
  ASSERT_TRUE(ServiceLock::Acquire(folder_));
  ASSERT_TRUE(files::FileLock::Acquire(folder_ / ".kelvaro.lock"));
  std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755));
  ASSERT_EQ(0, ::chown(folder_.c_str(), 0, kReaders));
  std::filesystem::permissions(folder_, std::filesystem::perms(02750));

  const std::string script = "for f in '" + folder_.string() + "' '" + folder_.string() + "'/* '" + folder_.string() +
                             "'/.[!.]*; do flock -n \"$f\" sleep 60 2>/dev/null & done; wait";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::setsid();
    const std::string uid = "--reuid=" + std::to_string(kReader);
    const std::string gid = "--regid=" + std::to_string(kReaders);
    ::execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "--", "/bin/sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reaper {
    pid_t group;
    ~Reaper() {
      ::kill(-group, SIGKILL);
      ::waitpid(group, nullptr, 0);
    }
  } reaper{reader};
  // The reader holds the folder's lock once it runs.
  const files::Fd folderFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    held = ::flock(folderFd.get(), LOCK_EX | LOCK_NB) != 0;
    if (held) break;
    ::flock(folderFd.get(), LOCK_UN);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "the reader took no lock";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  BackgroundKelvaro service({"start"}, folder_, dir_ / "service.log");
  EXPECT_TRUE(service.WaitForErr("Waiting for new events...\n"));
  const auto added = RunKelvaro({"template", "add"}, folder_, "reader-proof\nТест\n", dir_ / "command.log",
                                std::chrono::seconds(10));
  EXPECT_EQ(0, added.exitStatus) << added.err;
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.Finish().exitStatus);
}

}  // namespace
}  // namespace kelvaro::server
