#pragma once

#include <string>
#include <string_view>

#include "cli_utils/utils.h"
#include "common/error.h"

namespace kelvaro::server {

// The readiness protocol of systemd (a Type=notify service): newline-separated assignments such as
// "READY=1", "STOPPING=1" or "STATUS=text", sent as one datagram to the Unix socket `socketPath`
// ("/path", or "@name" for the abstract namespace). An empty path means that no manager listens,
// and nothing is sent. Errors read "notify the service manager: reason".
[[nodiscard]] Result<void> SendServiceNotice(const std::string& socketPath, std::string_view state);

// SendServiceNotice to the manager that started this process, which names its socket in
// NOTIFY_SOCKET; without one nothing is sent. A failure is printed (and logged) through `console`:
// the service goes on either way.
void NotifyServiceManager(std::string_view state, cli_utils::Console& console);

}  // namespace kelvaro::server
