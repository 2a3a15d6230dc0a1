#pragma once

#include "common/error.h"

namespace kelvaro::cli_utils {
class Console;
}
namespace kelvaro::restapi::alertapi {
class ApiUkraineAlert;
}

namespace kelvaro::cli {

// `regions`: after the progress lines, one console line per region of the alert service in name
// order (its id, a tab, its name) and under it one line per direct child in the service's order (a
// tab, the child's id, a tab, its name); deeper levels are not shown. The service's error is
// returned unchanged.
[[nodiscard]] Result<void> Regions(cli_utils::Console& console, const restapi::alertapi::ApiUkraineAlert& alertApi);

}  // namespace kelvaro::cli
