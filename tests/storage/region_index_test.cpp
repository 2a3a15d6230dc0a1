/*
 * Compares index lookups with slow recursive searches over the same subscriptions, so the searches
 * define the right answer. Ids that occur twice, inside one tree or across two subscriptions, show
 * which occurrence must win. A second index is rebuilt from another list to show that old entries
 * go and that hits point into the list given last.
 */
#include "storage/region_index.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "support/regions.h"

namespace kelvaro::storage {
namespace {

using region::DtoRegion;

// Plain depth-first searches, as an oracle for RegionIndex.
const DtoRegion* findIn(const DtoRegion& region, std::string_view id) {
  // Testing the region before its children makes this pre-order, which decides the winner when an
  // id repeats.
  if (region.RegionId == id) return &region;
  for (const DtoRegion& child : region.Children()) {
    if (const DtoRegion* found = findIn(child, id)) return found;
  }
  return nullptr;
}

// The first region with `id`, depth first in list order (a region before its children), or none.
std::optional<DtoRegion> findRegion(const std::vector<DtoRegion>& regions, std::string_view id) {
  for (const DtoRegion& region : regions) {
    if (const DtoRegion* found = findIn(region, id)) return *found;
  }
  return std::nullopt;
}

// The first subscription whose region or one of its descendants has `id`, or none.
std::optional<Subscription> findSubscriptionByRegionId(const std::vector<Subscription>& subscriptions,
                                                       std::string_view id) {
  for (const Subscription& subscription : subscriptions) {
    if (findIn(subscription.Region, id) != nullptr) return subscription;
  }
  return std::nullopt;
}

TEST(RegionIndex, AgreesWithTheDepthFirstSearches) {
  const DtoRegion kyiv = test::KyivOblast();
  // The second entry is a child of the third entry's tree, so its id occurs under two
  // subscriptions and the earlier one must own it.
  const std::vector<Subscription> subscriptions = {
      test::SubscriptionTo({"1", "Вінницька область", "State", {}}, {"1"}),
      test::SubscriptionTo(kyiv.Children()[0], {"2"}),
      test::SubscriptionTo(kyiv, {"3"}),
      // The same id twice in one tree: the first in depth-first order counts.
      test::SubscriptionTo({"50", "A", "State", std::vector<DtoRegion>{{"51", "B", "District", std::vector<DtoRegion>{{"52", "first", "Community", {}}}},
                                                                      {"52", "second", "District", {}}}},
                           {"4"}),
  };
  std::vector<DtoRegion> regions;
  for (const auto& s : subscriptions) regions.push_back(s.Region);
  RegionIndex index;
  index.Rebuild(subscriptions);
  for (const char* id : {"1", "9", "101", "102", "103", "50", "52", "missing"}) {
    SCOPED_TRACE(id);
    const auto hit = index.Find(id);
    const auto region = findRegion(regions, id);
    const auto owner = findSubscriptionByRegionId(subscriptions, id);
    // The lines below dereference the hit, the region and the owner. Both searches walk the same
    // trees in the same order, so an owner exists whenever a region does.
    ASSERT_EQ(region.has_value(), hit.has_value());
    if (!hit) continue;
    EXPECT_EQ(*region, *hit->region);
    EXPECT_EQ(*owner, subscriptions[hit->subscription]);
  }
  // Pre-order visits 50, 51, 52 "first" and then 52 "second", so the deeper region wins over the
  // shallower one.
  EXPECT_EQ("first", index.Find("52")->region->RegionName);
}

TEST(RegionIndex, RebuildForgetsTheOldSubscriptions) {
  const std::vector<Subscription> before = {test::SubscriptionTo(test::KyivOblast(), {"1"})};
  const std::vector<Subscription> after = {test::SubscriptionTo({"3", "Дніпропетровська область", "State", {}}, {"2"})};
  RegionIndex index;
  index.Rebuild(before);
  // Without this check the later misses would also pass for an index that had never found
  // anything.
  ASSERT_TRUE(index.Find("101").has_value());
  index.Rebuild(after);
  EXPECT_FALSE(index.Find("101").has_value());
  EXPECT_FALSE(index.Find("9").has_value());
  ASSERT_TRUE(index.Find("3").has_value());
  // Compares addresses, not values: the hit points into the vector passed to Rebuild, which
  // therefore has to outlive the use of the hit.
  EXPECT_EQ(&after[0].Region, index.Find("3")->region);
}

}  // namespace
}  // namespace kelvaro::storage
