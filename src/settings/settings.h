#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvaro::settings {

// One configured SMS gateway account.
struct SmsProvider {
  std::string SmsProviderName;
  int64_t SmsProviderPriority = 0;
  std::string SmsOriginator;
  std::string SmsApiKey;
  // Set when the provider failed a send or a balance check; none while it is usable.
  std::optional<Error> LastError;
};

// The ordered provider list. The program keeps one (its ProviderList), reordered and marked only by
// the alert observer's task and, while sending is suspended, by the resume task. Not thread-safe.
class Providers {
 public:
  Providers() = default;
  explicit Providers(std::vector<SmsProvider> entries) : entries_(std::move(entries)) {}

  // The first entry itself (changes through it change the list), or null for an empty list. Valid
  // until the list is next reordered.
  SmsProvider* First();
  // Moves the first entry to the end (A, B, C becomes B, C, A); nothing for fewer than two.
  void Shift();
  // A copy of the first entry whose name equals `name` byte for byte, or none.
  std::optional<SmsProvider> ProviderByName(std::string_view name) const;
  // How many entries have no LastError.
  size_t ProvidersWithoutErrors() const;
  void ClearErrors();

  const std::vector<SmsProvider>& Entries() const { return entries_; }
  std::vector<SmsProvider>& Entries() { return entries_; }

 private:
  std::vector<SmsProvider> entries_;
};

// The alert service's waits when the settings give none (or zero or a negative number).
inline constexpr std::chrono::seconds kDefaultAlertPollingPeriod{1};
inline constexpr std::chrono::seconds kDefaultAlertWaitAfterError{10};

// The most SMS that one observer cycle may have in flight at once.
inline constexpr int64_t kMaxSmsSendConcurrency = 64;

// How old a remembered alert list may be and still be taken over at start, when the settings give
// no bound; and the longest bound they may give (a week).
inline constexpr std::chrono::minutes kDefaultStateMaxAge{10};
inline constexpr int64_t kMaxStateMaxAgeMinutes = 7 * 24 * 60;

// How long a delivery report is waited for when the settings give no bound, and the longest bound
// they may give (a day).
inline constexpr std::chrono::minutes kDefaultDeliveryCheck{10};
inline constexpr int64_t kMaxDeliveryCheckMinutes = 24 * 60;

// The pair's coordination through etcd: the lease of the leader key when the settings give none, and
// the range they may give; the cluster name under which every key lives when none is given.
inline constexpr std::chrono::seconds kDefaultLeaderLease{10};
inline constexpr std::chrono::seconds kMinLeaderLease{2};
inline constexpr std::chrono::seconds kMaxLeaderLease{60};
inline constexpr std::string_view kDefaultClusterName = "kelvaro";

// Public addresses of the outside services, used when the settings name none.
inline constexpr std::string_view kDefaultAlertApiBaseUrl = "https://api.ukrainealarm.com";
inline constexpr std::string_view kDefaultTurboSmsApiBaseUrl = "https://api.turbosms.ua";
inline constexpr std::string_view kDefaultSmsClubApiBaseUrl = "https://im.smsclub.mobi";
inline constexpr std::string_view kDefaultPushNotificationBaseUrl = "https://ntfy.sh/";

// The values of settings.toml, read once at start and read-only afterwards (safe to read from any
// task). A default-constructed Settings holds zero values and no defaults, as for `version`; only
// the two alert waits (AlertPollingPeriod, AlertWaitAfterError) read as their defaults then.
class Settings {
 public:
  Settings() = default;

  // Decodes the TOML text of a settings file. Keys match exactly, else without regard to case;
  // unknown keys are ignored; a value of the wrong type is an error, and so is a line with more than
  // 1000 dots (keys nested that deep would overflow the TOML reader's stack). Defaults are applied
  // and the providers sorted by priority. `configFolder` is what ConfigFolderPath() will give.
  static Result<Settings> Parse(std::string_view tomlText, std::filesystem::path configFolder);

  const std::filesystem::path& ConfigFolderPath() const { return configFolder_; }
  int64_t Port() const { return port_; }
  // HTTP_LISTEN_ADDRESS: the address the HTTP endpoint listens on ("127.0.0.1", "::1"); empty, as
  // when absent, for every interface.
  const std::string& HttpListenAddress() const { return httpListenAddress_; }
  const std::string& SentryDsn() const { return sentryDsn_; }
  const std::string& AlertApiKey() const { return alertApiKey_; }
  const std::string& SmtpHost() const { return smtpHost_; }
  int64_t SmtpPort() const { return smtpPort_; }
  const std::string& SmtpUserName() const { return smtpUserName_; }
  const std::string& SmtpPassword() const { return smtpPassword_; }
  const std::vector<std::string>& SmtpReceivers() const { return smtpReceivers_; }
  const std::string& HealthCheckUrl() const { return healthCheckUrl_; }
  // HEALTH_CHECK_DURATION_SECONDS as written (no default). Zero and negative periods turn the check
  // off: see HealthCheckEnabled, and the health check, which says so for zero.
  std::chrono::seconds HealthCheckDuration() const { return std::chrono::seconds(healthCheckDurationSeconds_); }
  // True when HEALTH_CHECK_URL is set and the period is zero or more.
  bool HealthCheckEnabled() const { return !healthCheckUrl_.empty() && healthCheckDurationSeconds_ >= 0; }
  double MinimumSmsProviderBalance() const { return minimumProviderBalance_; }
  // SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES as written (no default): how long sending stays
  // suspended once no provider is left. Zero or less means no suspension window at all.
  std::chrono::minutes SmsSendTimeoutAfterErrors() const { return std::chrono::minutes(smsSkipMinutes_); }
  // How many SMS of one observer cycle go out at once: SMS_SEND_CONCURRENCY, 1 when it is absent or
  // zero, at most kMaxSmsSendConcurrency (loading refuses other values).
  int64_t SmsSendConcurrency() const { return smsSendConcurrency_; }
  // ALERT_POLLING_FREQUENCY_SECONDS after the zero default (a negative number stays as written).
  int64_t AlertPollingFrequencySeconds() const { return alertPollingSeconds_; }
  // ALERT_TIMEOUT_AFTER_ERROR_SECONDS after the zero default (a negative number stays as written).
  int64_t AlertTimeoutAfterErrorSeconds() const { return alertTimeoutAfterErrorSeconds_; }
  // The wait before each poll of the alert service: ALERT_POLLING_FREQUENCY_SECONDS, or one second
  // when it is absent, zero or negative.
  std::chrono::seconds AlertPollingPeriod() const;
  // The wait after a failed request to the alert service: ALERT_TIMEOUT_AFTER_ERROR_SECONDS, or ten
  // seconds when it is absent, zero or negative.
  std::chrono::seconds AlertWaitAfterError() const;
  bool NeedNotifyByEmail() const;
  bool NeedNotifyByPush() const;
  const std::string& PushNotificationChannel() const { return pushChannel_; }
  // STATE_FILE: where the memory of alerts is kept across restarts; empty, as when absent, when it is
  // kept in the process only. A relative name is taken inside the config folder.
  std::filesystem::path StateFile() const;
  // STATE_MAX_AGE_MINUTES, or kDefaultStateMaxAge when it is absent or zero: a remembered alert list
  // last known to be current longer ago than this is not taken over at start.
  std::chrono::minutes StateMaxAge() const { return std::chrono::minutes(stateMaxAgeMinutes_); }

  // DELIVERY_REPORTS: whether each SMS a gateway took is followed to its final status (false when
  // absent).
  bool DeliveryReports() const { return deliveryReports_.value_or(false); }
  // DELIVERY_CHECK_MINUTES, or kDefaultDeliveryCheck when absent or zero: how long an SMS is followed
  // before its status counts as unknown.
  std::chrono::minutes DeliveryCheck() const { return std::chrono::minutes(deliveryCheckMinutes_); }
  // DELIVERY_RESEND: whether an SMS that did not arrive is sent once more through the next provider;
  // when absent, as DELIVERY_REPORTS. Never without delivery reports.
  bool DeliveryResend() const { return DeliveryReports() && deliveryResend_.value_or(true); }

  // ETCD_ENDPOINTS: the etcd client URLs of a failover pair; none, as when absent, for a single node.
  const std::vector<std::string>& EtcdEndpoints() const { return etcdEndpoints_; }
  bool PairMode() const { return !etcdEndpoints_.empty(); }
  // CLUSTER_NAME, or "kelvaro": every key of the pair lives under /kelvaro/<CLUSTER_NAME>/.
  const std::string& ClusterName() const { return clusterName_; }
  // NODE_NAME as written; empty when absent, for the host name.
  const std::string& NodeName() const { return nodeName_; }
  // LEADER_LEASE_SECONDS, or kDefaultLeaderLease when absent or zero (loading refuses values outside
  // kMinLeaderLease to kMaxLeaderLease).
  std::chrono::seconds LeaderLease() const { return std::chrono::seconds(leaderLeaseSeconds_); }
  const std::string& EtcdUserName() const { return etcdUserName_; }
  const std::string& EtcdPassword() const { return etcdPassword_; }
  // ETCD_CA_FILE, ETCD_CERT_FILE, ETCD_KEY_FILE: for https endpoints, the authorities to trust in
  // place of the system's, and the client certificate and its key to present (PEM files). Empty, as
  // when absent, for none; a relative name is taken inside the config folder.
  std::filesystem::path EtcdCaFile() const { return inConfigFolder(etcdCaFile_); }
  std::filesystem::path EtcdCertFile() const { return inConfigFolder(etcdCertFile_); }
  std::filesystem::path EtcdKeyFile() const { return inConfigFolder(etcdKeyFile_); }

  const std::string& AlertApiBaseUrl() const { return alertApiBaseUrl_; }
  const std::string& TurboSmsApiBaseUrl() const { return turboSmsApiBaseUrl_; }
  const std::string& SmsClubApiBaseUrl() const { return smsClubApiBaseUrl_; }
  const std::string& PushNotificationBaseUrl() const { return pushBaseUrl_; }

  // The configured providers, sorted by priority: the initial content of the program's ProviderList.
  const std::vector<SmsProvider>& SmsProviders() const { return smsProviders_; }

 private:
  friend class SettingsDecoder;

  // `name` as a path: empty stays empty, a relative one is taken inside the config folder.
  std::filesystem::path inConfigFolder(const std::string& name) const;

  std::filesystem::path configFolder_;
  int64_t port_ = 0;
  std::string httpListenAddress_;
  std::string sentryDsn_;
  std::string alertApiKey_;
  std::string smtpHost_;
  int64_t smtpPort_ = 0;
  std::string smtpUserName_;
  std::string smtpPassword_;
  std::string healthCheckUrl_;
  int64_t healthCheckDurationSeconds_ = 0;
  double minimumProviderBalance_ = 0;
  int64_t smsSkipMinutes_ = 0;
  int64_t smsSendConcurrency_ = 0;  // after the zero default; see SmsSendConcurrency
  int64_t alertPollingSeconds_ = 0;            // after the zero default; see AlertPollingPeriod
  int64_t alertTimeoutAfterErrorSeconds_ = 0;  // after the zero default; see AlertWaitAfterError
  std::vector<std::string> smtpReceivers_;
  std::vector<SmsProvider> smsProviders_;
  std::vector<std::string> notificationMethods_;
  std::string pushChannel_;
  std::string alertApiBaseUrl_;
  std::string turboSmsApiBaseUrl_;
  std::string smsClubApiBaseUrl_;
  std::string pushBaseUrl_;
  std::string stateFile_;
  int64_t stateMaxAgeMinutes_ = 0;  // after the default; see StateMaxAge
  std::optional<bool> deliveryReports_;
  int64_t deliveryCheckMinutes_ = 0;  // after the default; see DeliveryCheck
  std::optional<bool> deliveryResend_;
  std::vector<std::string> etcdEndpoints_;
  std::string clusterName_;
  std::string nodeName_;
  int64_t leaderLeaseSeconds_ = 0;  // after the default; see LeaderLease
  std::string etcdUserName_;
  std::string etcdPassword_;
  std::string etcdCaFile_;
  std::string etcdCertFile_;
  std::string etcdKeyFile_;
};

// What the loading steps of process start give.
struct Loaded {
  // The settings, or the failure to read or decode the file (its text without the
  // "[Settings:init] - " prefix).
  Result<Settings> settings;
  // "[Settings:initAppDirPath] - ..." when the folder could not be created; none when it exists.
  std::optional<std::string> folderWarning;
};

// The loading steps of process start: creates `configFolder` (mode 0755, with its parents) when it
// is missing, then reads and decodes settings.toml in it. A failure to create the folder is only a
// warning: loading goes on.
[[nodiscard]] Loaded Load(const std::filesystem::path& configFolder);

// One problem that Inspect finds in a settings text.
struct SettingsFinding {
  enum class Kind {
    kNotToml,     // the text cannot be read as TOML: nothing more is known
    kWrongType,   // a value whose type (or range) does not fit its key: loading would stop here
    kUnknownKey,  // a key that matches none (or repeats one in other letter case): ignored
  };
  Kind Problem;
  // "PORT", "SMS_PROVIDER 2 (smsclub) SMS_API_KEY"; empty for the whole text.
  std::string Key;
  std::string Text;
};

// One [[SMS_PROVIDER]] table as Inspect read it.
struct InspectedProvider {
  // "SMS_PROVIDER 2 (smsclub)": the table's place among the provider tables, from 1, and its name.
  std::string Label;
  SmsProvider Provider;
};

struct SettingsInspection {
  std::vector<SettingsFinding> Findings;
  // What loading would give, each value of the wrong type left out; none when the text is not TOML.
  std::optional<Settings> Decoded;
  std::vector<InspectedProvider> Providers;  // in file order
  std::vector<std::string> NotificationMethods;  // as decoded, the default applied
};

// Reads a settings text by the rules of loading, but goes on past every problem and reports each:
// text that is not TOML, every value of the wrong type, and every key that matches none (with the
// nearest known key when it looks misspelt). Never fails; reads no file.
SettingsInspection Inspect(std::string_view tomlText, std::filesystem::path configFolder);

}  // namespace kelvaro::settings
