#include "server/memory/alert_memory_keeper.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_fixture.h"
#include "support/task_starters.h"

namespace kelvaro::server::memory {
namespace {

using namespace std::chrono_literals;
using region::AlertType;
using region::AlertTypeSet;
using state::AlertMemory;
using state::RegionEntry;
using state::RegionSet;

constexpr AlertTypeSet kAir{AlertType::kAir};
constexpr AlertTypeSet kChemical{AlertType::kChemical};

// The regions `ids`, each under `types`.
RegionSet under(AlertTypeSet types, std::initializer_list<std::string> ids) {
  RegionSet set;
  for (const std::string& id : ids) set.Insert({id, types});
  return set;
}

// A store that keeps what it is given, can hold each write until the test lets it go, and can
// refuse writes.
class FakeStore final : public state::IAlertMemoryStore {
 public:
  std::string Name() const override { return "the fake store"; }

  std::expected<state::StoredMemory, state::ReadFailure> Read() override {
    const std::scoped_lock lock(mutex_);
    if (!stored_) return std::unexpected(state::ReadFailure{state::ReadProblem::kMissing, Error("nothing stored")});
    return *stored_;
  }

  Result<void> Write(const AlertMemory& memory) override {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    writes_.push_back(memory);
    return {};
  }

  void Store(AlertMemory memory, std::optional<std::chrono::nanoseconds> age) {
    const std::scoped_lock lock(mutex_);
    stored_ = state::StoredMemory{std::move(memory), age};
  }
  void Hold() {
    const std::scoped_lock lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      const std::scoped_lock lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool WaitForWritesBegun(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return begun_ >= n; });
  }
  std::vector<AlertMemory> Writes() const {
    const std::scoped_lock lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<state::StoredMemory> stored_;
  std::vector<AlertMemory> writes_;
  size_t begun_ = 0;
  bool held_ = false;
};

class AlertMemoryKeeperTest : public test::ServiceFixture {
 protected:
  void SetUp() override { configure(""); }

  AlertMemoryKeeper& keeper(ITaskStarter* tasks = nullptr) {
    if (!keeper_) {
      keeper_ = std::make_unique<AlertMemoryKeeper>(AlertMemoryKeeper::Deps{
          &store_, 10min, console_, notifier_, metrics_, clock_, tasks != nullptr ? *tasks : systemTasks_});
    }
    return *keeper_;
  }
  // Every write asked for so far, made.
  void flushed() { ASSERT_TRUE(keeper().Flush(std::chrono::steady_clock::now() + 10s)); }
  std::chrono::sys_seconds now() const { return std::chrono::floor<std::chrono::seconds>(clock_.Now()); }

  FakeStore store_;
  SystemTaskStarter systemTasks_;
  notify::AlertNotifier notifier_{settings_, console_, tracker_, rest_, notices_, metrics_};
  std::unique_ptr<AlertMemoryKeeper> keeper_;  // last: its writer ends before the store goes
};

TEST_F(AlertMemoryKeeperTest, TheStoresAgeAloneJudgesFreshnessAndWithoutOneTheClockDoes) {
  const struct {
    const char* what;
    std::optional<std::chrono::nanoseconds> age;
    std::chrono::seconds confirmedFromNow;
    std::string line;  // empty: taken over
  } cases[] = {
      {"just written by a node whose clock runs ahead", 2s, 90s, ""},
      {"written 9 min ago by a node whose clock runs behind", 9min, -3h, ""},
      {"written 11 min ago, whatever the time in it", 11min, 0s,
       "was last written 11 min ago, longer than 10 min: not taken over, the alerts in progress are announced as new"},
      {"a file confirmed 9 min ago", std::nullopt, -9min, ""},
      {"a file confirmed 11 min ago", std::nullopt, -11min, ", 11 min ago, longer than 10 min: not taken over"},
      {"a file from 90 s ahead", std::nullopt, 90s, ", ahead of this machine's clock: not taken over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AlertMemory stored{{"1", "2"}, {"2"}, now() + c.confirmedFromNow};
    store_.Store(stored, c.age);
    keeper_.reset();
    const size_t before = errText().size();
    const auto taken = keeper().TakeOver();
    const std::string printed = errText().substr(before);
    if (c.line.empty()) {
      ASSERT_TRUE(taken) << printed;
      EXPECT_EQ(stored, *taken);
      EXPECT_NE(std::string::npos, printed.find("Took over 2 remembered alert(s) from the fake store, last current at ")) << printed;
      EXPECT_NE(std::string::npos, printed.find("; 1 region(s) whose SMS was under way get what their state now calls for"))
          << printed;
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(std::string::npos, printed.find("The memory of alerts in the fake store was ")) << printed;
      EXPECT_NE(std::string::npos, printed.find(c.line)) << printed;
    }
  }
}

TEST_F(AlertMemoryKeeperTest, TheTimeWrittenIsTheClocksOwnAlsoAfterAStepBack) {
  ASSERT_FALSE(keeper().TakeOver());
  keeper().Current(clock_.Now());
  keeper().Refresh();
  flushed();
  // The clock steps back an hour: the next write tells the time it says now, not the larger one.
  keeper().Current(clock_.Now() - 1h);
  keeper().AtStop();
  flushed();
  const auto writes = store_.Writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(now(), writes[0].ConfirmedAt);
  EXPECT_EQ(now() - 1h, writes[1].ConfirmedAt);
}

TEST_F(AlertMemoryKeeperTest, NothingWaitsForASlowStoreAndTheLatestMemoryIsWrittenOnce) {
  ASSERT_FALSE(keeper().TakeOver());
  keeper().Current(clock_.Now());
  store_.Hold();
  const auto began = std::chrono::steady_clock::now();
  keeper().Remember("1", kAir);
  ASSERT_TRUE(store_.WaitForWritesBegun(1));
  // The write-ahead waits its bound for the held store, then the SMS leave anyway.
  keeper().WriteAhead({}, {}, {{"2", kAir}, {"3", kAir}});
  keeper().Remember("2", kAir);
  keeper().Forget("1");
  keeper().Remember("3", kAir);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  store_.Release();
  flushed();
  const auto writes = store_.Writes();
  ASSERT_EQ(2u, writes.size()) << "the changes made while a write was under way go in one write";
  EXPECT_EQ(under(kAir, {"1"}), writes[0].Alerts);
  EXPECT_EQ(under(kAir, {"2", "3"}), writes[1].Alerts);
  EXPECT_EQ(RegionSet{}, writes[1].Pending);
}

TEST_F(AlertMemoryKeeperTest, ACycleMarksItsSmsPendingUntilHandledAndDropsTheMarksOfThoseThatNeverLeft) {
  // Region 2's SMS was under way when the memory was last written, by a version that did not keep
  // the types.
  store_.Store(AlertMemory{{"1", "9"}, {"2"}, now()}, 0s);
  ASSERT_TRUE(keeper().TakeOver());
  keeper().WriteAhead({"9"}, {{"8", kAir}}, {{"2", kAir}, {"3", kAir}, {"4", kAir}});
  flushed();
  ASSERT_EQ(1u, store_.Writes().size()) << "one write for the whole cycle";
  RegionSet alerts{"1"};
  alerts.Insert({"8", kAir});
  EXPECT_EQ((AlertMemory{alerts, under(kAir, {"2", "3", "4"}), now()}), store_.Writes()[0]);

  // 3's alarm is handled; the stop comes before 2's and 4's leave. 4 was marked by this cycle, and
  // its region keeps its old state; 2's mark came with the memory and stays, since its SMS may have
  // reached the people before.
  keeper().Remember("3", kAir);
  keeper().DropUnsent();
  flushed();
  alerts.Insert({"3", kAir});
  EXPECT_EQ((AlertMemory{alerts, under(kAir, {"2"}), now()}), store_.Writes().back());
}

TEST_F(AlertMemoryKeeperTest, EachTypeIsMarkedUntilItsOwnSmsIsHandled) {
  ASSERT_FALSE(keeper().TakeOver());
  keeper().Remember("9", kAir);
  // A chemical threat starts during the air raid in 9, its own alarm about to leave; an artillery
  // threat that no text tells of starts too; 12 comes under alert, texted with two SMS.
  keeper().WriteAhead({}, {{"9", AlertTypeSet{AlertType::kAir, AlertType::kArtillery}}},
                      {{"9", kChemical}, {"12", kAir}, {"12", kChemical}});
  flushed();
  EXPECT_EQ(under(AlertTypeSet{AlertType::kAir, AlertType::kArtillery}, {"9"}), store_.Writes().back().Alerts);
  RegionSet marks = under(kChemical, {"9"});
  marks.Insert({"12", AlertTypeSet{AlertType::kAir, AlertType::kChemical}});
  EXPECT_EQ(marks, store_.Writes().back().Pending);

  // 9's chemical alarm and 12's air alarm are handled; 12's chemical one never leaves.
  keeper().Remember("9", kChemical);
  keeper().Remember("12", kAir);
  keeper().DropUnsent();
  flushed();
  RegionSet alerts = under(AlertTypeSet{AlertType::kAir, AlertType::kArtillery, AlertType::kChemical}, {"9"});
  alerts.Insert({"12", kAir});
  EXPECT_EQ(alerts, store_.Writes().back().Alerts);
  EXPECT_EQ(RegionSet{}, store_.Writes().back().Pending);

  // The chemical threat in 9 ends, told by its own clear; then the region's last alerts end.
  keeper().WriteAhead({}, {}, {{"9", kChemical}});
  keeper().ForgetTypes("9", kChemical);
  flushed();
  alerts.SetTypes("9", AlertTypeSet{AlertType::kAir, AlertType::kArtillery});
  EXPECT_EQ(alerts, store_.Writes().back().Alerts);
  keeper().WriteAhead({}, {}, {{"9", AlertTypeSet{AlertType::kAir, AlertType::kArtillery}}});
  keeper().Forget("9");
  flushed();
  EXPECT_EQ(under(kAir, {"12"}), store_.Writes().back().Alerts);
  EXPECT_EQ(RegionSet{}, store_.Writes().back().Pending);
}

TEST_F(AlertMemoryKeeperTest, ATakeOverWritesNothingFromBeforeIt) {
  ASSERT_FALSE(keeper().TakeOver());
  store_.Hold();
  keeper().Remember("1", kAir);
  ASSERT_TRUE(store_.WaitForWritesBegun(1));
  keeper().Remember("2", kAir);  // still to write when the memory is taken over
  store_.Store(AlertMemory{{"5"}, {}, now()}, 0s);
  auto taking = std::async(std::launch::async, [&] { return keeper().TakeOver(); });
  // It waits for the write under way.
  EXPECT_EQ(std::future_status::timeout, taking.wait_for(100ms));
  store_.Release();
  const auto taken = taking.get();
  ASSERT_TRUE(taken);
  keeper().Remember("6", kAir);
  flushed();
  const auto writes = store_.Writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(under(kAir, {"1"}), writes[0].Alerts);
  RegionSet after{"5"};
  after.Insert({"6", kAir});
  EXPECT_EQ(after, writes[1].Alerts);
}

TEST_F(AlertMemoryKeeperTest, WithoutATaskForTheWriterEachWriteIsMadeAtOnce) {
  test::RefusingTaskStarter noTasks([](size_t) { return true; });
  ASSERT_FALSE(keeper(&noTasks).TakeOver());
  keeper().Remember("1", kAir);
  ASSERT_EQ(1u, store_.Writes().size());
  EXPECT_EQ(under(kAir, {"1"}), store_.Writes()[0].Alerts);
}

}  // namespace
}  // namespace kelvaro::server::memory
