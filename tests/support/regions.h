#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "region/dto_region.h"
#include "storage/sms_template.h"
#include "storage/subscriptions.h"

namespace kelvaro::test {

// Kyiv oblast (9): Bucha district (101) holding Irpin community (102), and Brovary district (103)
// with no communities.
inline region::DtoRegion KyivOblast() {
  region::DtoRegion irpin{"102", "Ірпінська громада", "Community", std::nullopt};
  region::DtoRegion bucha{"101", "Бучанський район", "District", std::vector<region::DtoRegion>{irpin}};
  region::DtoRegion brovary{"103", "Броварський район", "District", std::vector<region::DtoRegion>{}};
  return {"9", "Київська область", "State", std::vector<region::DtoRegion>{bucha, brovary}};
}

// `phones` subscribed to `region`, texted "Тривога" and "Відбій" from "T", with `tag` appended to
// both texts so that a test can tell subscriptions apart.
inline storage::Subscription SubscriptionTo(region::DtoRegion region, std::vector<std::string> phones,
                                            const std::string& tag = "") {
  return storage::Subscription{std::move(region), std::move(phones), storage::SmsTemplate{"alarm", "T", "Тривога" + tag},
                               storage::SmsTemplate{"clear", "T", "Відбій" + tag}};
}

// `phones` subscribed to all of Kyiv oblast with the plain texts.
inline storage::Subscription KyivSubscription(std::vector<std::string> phones = {"0501234567"}) {
  return SubscriptionTo(KyivOblast(), std::move(phones));
}

}  // namespace kelvaro::test
