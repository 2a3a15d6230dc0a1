// One change-detection cycle of the alert observer over a large subscription file.
#include <benchmark/benchmark.h>

#include "server/job_alert_observer.h"

namespace kelvaro::server {
namespace {

using region::AlertType;
using region::DtoRegion;

constexpr int kSubscriptions = 10000;
// With 10,000 subscriptions of 30 districts each, the index covers 300,000 districts besides the
// 10,000 states.
constexpr int kDistricts = 30;
constexpr int kAlerts = 2000;

std::vector<storage::Subscription> makeSubscriptions() {
  std::vector<storage::Subscription> subscriptions;
  subscriptions.reserve(kSubscriptions);
  for (int s = 0; s < kSubscriptions; ++s) {
    std::vector<DtoRegion> districts;
    for (int d = 0; d < kDistricts; ++d) {
      // The id is state, dash, district, as in "15-2"; `makeAlerts` builds its subscribed ids to
      // the same pattern, so the two must change together.
      districts.push_back({std::to_string(s) + "-" + std::to_string(d), "Район", "District", std::vector<DtoRegion>{}});
    }
    subscriptions.push_back({{std::to_string(s), "Область", "State", std::move(districts)},
                             std::vector<std::string>{"0501234567"}, {}, {}});
  }
  return subscriptions;
}

// `kAlerts` regions under an air raid, every other one a subscribed district; `salt` makes
// disjoint lists.
std::vector<ListedRegion> makeAlerts(int salt) {
  std::vector<ListedRegion> alerts(kAlerts);
  for (int i = 0; i < kAlerts; ++i) {
    alerts[i].types = {AlertType::kAir};
    // With salt 1, i = 2 gives "15-2" and i = 1998 wraps from 13987 to "3987-18". 7 shares no
    // factor with 10,000, so no id repeats within a list, and for salts 1 and 2 no pair of i below
    // 2000 meets on the same state.
    alerts[i].id = i % 2 == 0 ? std::to_string((i * 7 + salt) % kSubscriptions) + "-" + std::to_string(i % kDistricts)
                                    : "unsubscribed-" + std::to_string(salt) + "-" + std::to_string(i);
  }
  return alerts;
}

struct World {
  std::vector<storage::Subscription> subscriptions = makeSubscriptions();
  RegionIndex index;
  // Runs after both members are initialised, so the list is complete when it is indexed.
  World() { index.Rebuild(subscriptions); }
};

World& world() {
  // Built on the first call and then shared by the benchmarks, which must leave it unchanged.
  static World w;
  return w;
}

// The same alerts as last time: nothing starts or ends.
void BM_ChangeDetectionSteadyState(benchmark::State& state) {
  const auto alerts = makeAlerts(1);
  AlertChangeDetector detector;
  int events = 0;
  const AlertChangeDetector::OnChange count = [&](const AlertChangeDetector::Change& change) {
    events += change.hit != nullptr;
  };
  // This untimed call takes in the whole list as new, so the timed calls find no difference.
  detector.Detect(alerts, world().index, count);
  for (auto _ : state) detector.Detect(alerts, world().index, count);
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_ChangeDetectionSteadyState)->Unit(benchmark::kMicrosecond);

// Every alert of the last list ended and a whole new list started.
void BM_ChangeDetectionFullTurnover(benchmark::State& state) {
  const std::vector<ListedRegion> lists[2] = {makeAlerts(1), makeAlerts(2)};
  AlertChangeDetector detector;
  int events = 0;
  const AlertChangeDetector::OnChange count = [&](const AlertChangeDetector::Change& change) {
    events += change.hit != nullptr;
  };
  size_t turn = 0;
  // The detector lives across iterations, so alternating two disjoint lists replaces everything
  // each time; only the first call has nothing to end.
  for (auto _ : state) detector.Detect(lists[turn++ % 2], world().index, count);
  // Divides the total by the iterations, giving subscribed changes per cycle.
  state.counters["events"] = benchmark::Counter(events, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChangeDetectionFullTurnover)->Unit(benchmark::kMicrosecond);

void BM_IndexRebuild(benchmark::State& state) {
  // A local index, refilled on each pass, keeps the shared one untouched.
  RegionIndex index;
  for (auto _ : state) index.Rebuild(world().subscriptions);
}
BENCHMARK(BM_IndexRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvaro::server
