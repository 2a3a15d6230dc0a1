#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kelvaro::cli_utils {
class Console;
}
namespace kelvaro::restapi {
class RestClient;
}
namespace kelvaro::settings {
class Settings;
}

namespace kelvaro::cli {

// One thing that `check` found wrong.
struct CheckFinding {
  // A warning leaves the exit status at 0; a failure makes it 1.
  enum class Severity { kWarning, kFailure };

  Severity Level;
  // What it is about: a file, a key, a record or an outside service, such as
  // "/etc/kelvaro/settings.toml SMS_PROVIDER 2 (smsclub)" or "/etc/kelvaro/storage.data subscription 3 (м. Київ)".
  std::string Subject;
  std::string Text;
};

// The finding as `check` prints it: "failure: SUBJECT: TEXT" (or "warning: ..."), always one line:
// control characters become spaces, and a subject or text over 300 bytes is cut short with "...".
std::string FindingLine(const CheckFinding& finding);

// Whether `check` also reaches the outside services.
enum class CheckReach { kOffline, kOnline };

// Connects to the SMTP server of `settings`, logs in as `test email` would and ends with QUIT,
// sending no mail; none when the login was accepted.
using SmtpLoginCheck = std::function<Result<void>(const settings::Settings&)>;

// Whom the service reads the subscriptions file as: a user (with all the groups it belongs to),
// or, when no user is known, any member of a group.
struct DataReader {
  std::string name;  // as a finding names it: "user kelvaro", "group kelvaro"
  std::optional<uid_t> uid;
  std::vector<gid_t> groups;
};
// Finds the reader for the configuration folder `folder`, or none when there is nobody to check for.
using DataReaderLookup = std::function<std::optional<DataReader>(const std::filesystem::path& folder)>;

// The packaged service's user "kelvaro" when the system knows it; otherwise the configuration
// folder's group, when that is not root's and may enter the folder; otherwise none (the service then
// runs as root or as the folder's owner, who read the files anyway).
std::optional<DataReader> ServiceDataReader(const std::filesystem::path& folder);

// What `check` reads and reaches; all must outlive the call.
struct CheckDeps {
  std::filesystem::path configFolder;  // settings.toml, storage.data and templates.conf
  std::filesystem::path logFile;       // what the service appends to
  cli_utils::Console& console;         // where the findings go
  const restapi::RestClient& rest;     // every request of --online
  SmtpLoginCheck smtpLogin;            // the SMTP part of --online
  // Who must be able to read the subscriptions file; no function, or none found: not checked.
  DataReaderLookup dataReader = ServiceDataReader;
};

// `check`: reads the settings file, the two data files (and whether the service may read the
// subscriptions) and the log file's place without stopping
// at the first problem, and writes one console line per finding (FindingLine) as it goes. Needs no
// loaded settings: it reads the settings text itself, so it works when loading would fail. With
// kOnline it also asks the alert service for its status, each gateway for its balance, logs in to
// the SMTP server and calls the health-check URL once, sending no SMS, e-mail or push message; in a
// pair it also asks each etcd endpoint on its own for its status, logs in to etcd, and reads the
// leader key and the leader's digest of the data files to compare with this node's. Each of these
// waits no longer than its client's time limit. Writes nothing anywhere.
// Returns none, after a last console line with the counts ("check: 0 failures, 1 warning"), when
// nothing failed; otherwise an error whose text is that counts line (it is not printed here).
[[nodiscard]] Result<void> Check(const CheckDeps& deps, CheckReach reach);

}  // namespace kelvaro::cli
