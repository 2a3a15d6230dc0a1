#pragma once

#include <optional>

#include "common/error.h"

namespace kelvaro::restapi::smsapi {

// An account balance, or -1 together with the error that prevented reading it.
struct BalanceResult {
  double balance = -1;
  std::optional<Error> error;
};

}  // namespace kelvaro::restapi::smsapi
