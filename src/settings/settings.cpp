#include "settings/settings.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <sstream>
#include <variant>

#include <toml++/toml.h>

#include "common/files.h"

// Settings are read by Debian's release build of toml++. Compiled from its headers with its
// assertions on, toml++ 3.3 has undefined behaviour of its own on some non-ASCII input.
static_assert(!TOML_HEADER_ONLY, "read settings with the toml++ shared library, not its headers");

namespace kelvaro::settings {

SmsProvider* Providers::First() { return entries_.empty() ? nullptr : &entries_.front(); }

void Providers::Shift() {
  if (entries_.size() < 2) return;
  std::rotate(entries_.begin(), entries_.begin() + 1, entries_.end());
}

std::optional<SmsProvider> Providers::ProviderByName(std::string_view name) const {
  for (const SmsProvider& p : entries_) {
    if (p.SmsProviderName == name) return p;
  }
  return std::nullopt;
}

size_t Providers::ProvidersWithoutErrors() const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const SmsProvider& p) { return !p.LastError; }));
}

void Providers::ClearErrors() {
  for (SmsProvider& p : entries_) p.LastError.reset();
}

std::chrono::seconds Settings::AlertPollingPeriod() const {
  return alertPollingSeconds_ > 0 ? std::chrono::seconds(alertPollingSeconds_) : kDefaultAlertPollingPeriod;
}

std::filesystem::path Settings::StateFile() const { return inConfigFolder(stateFile_); }

std::filesystem::path Settings::inConfigFolder(const std::string& name) const {
  if (name.empty()) return {};
  // A relative name stands beside the data files.
  return std::filesystem::path(name).is_absolute() ? std::filesystem::path(name) : configFolder_ / name;
}

std::chrono::seconds Settings::AlertWaitAfterError() const {
  return alertTimeoutAfterErrorSeconds_ > 0 ? std::chrono::seconds(alertTimeoutAfterErrorSeconds_)
                                            : kDefaultAlertWaitAfterError;
}

bool Settings::NeedNotifyByEmail() const {
  return std::ranges::find(notificationMethods_, "email") != notificationMethods_.end();
}

bool Settings::NeedNotifyByPush() const {
  return std::ranges::find(notificationMethods_, "push") != notificationMethods_.end();
}

namespace {

// Where the value of a key of settings.toml goes; the field's type is the key's TOML type.
using SettingsField = std::variant<std::string Settings::*, int64_t Settings::*, double Settings::*,
                                   std::vector<std::string> Settings::*, std::vector<SmsProvider> Settings::*,
                                   std::optional<bool> Settings::*>;
// Where the value of a key of one [[SMS_PROVIDER]] table goes.
using ProviderField = std::variant<std::string SmsProvider::*, int64_t SmsProvider::*>;

template <class Field>
struct KeyDef {
  std::string_view name;
  Field field;
};

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Edits (insert, delete, replace, swap two neighbours) between `a` and `b`, letter case aside.
// Callers keep `b` short: the work grows with the product of the lengths.
size_t editDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // Three rows of the table: the one before the previous, the previous and the current.
  std::vector<size_t> older(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        current[j] = std::min(current[j], older[j - 2] + 1);
      }
    }
    std::swap(older, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// The TOML reader walks nested tables recursively, a stack frame per level, and a dotted key of some
// 30,000 parts ("k.k.k...", or a table [k.k.k...]) overflows the stack. A key or a table name lies
// on one line, and so does an inline table, so a cap on the dots of a line caps that depth at a few
// thousand levels, far beyond any settings file.
constexpr size_t kMaxDotsInALine = 1000;

// The number (from 1) of the first line with more than kMaxDotsInALine dots, or 0 when there is none.
size_t lineWithTooManyDots(std::string_view text) {
  size_t line = 1;
  size_t dots = 0;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
      dots = 0;
    } else if (c == '.' && ++dots > kMaxDotsInALine) {
      return line;
    }
  }
  return 0;
}

// The longest wait a duration key may ask for, in seconds: half of what the clocks' nanoseconds
// hold (some 146 years), so that "now" plus the wait still fits. A longer one could not be waited
// for: it would overflow and end at once, or never.
constexpr int64_t kMaxWaitSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000 / 2;

// The keys that are waits, in the unit each is written in. Zero and negative numbers keep their
// own meanings; only a number too large to wait for is refused.
struct DurationKey {
  std::string_view name;
  int64_t Settings::*field;
  int64_t secondsPerUnit;
  std::string_view unit;
};

Result<toml::table> parseToml(std::string_view tomlText) {
  if (const size_t line = lineWithTooManyDots(tomlText); line != 0) {
    return Fail("toml: line " + std::to_string(line) + ": more than " + std::to_string(kMaxDotsInALine) +
                " dots in one line; no key of the settings is nested that deep");
  }
  try {
    return toml::parse(tomlText, std::string_view{"settings.toml"});
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail("toml: line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                std::string(e.description()));
  }
}

}  // namespace

// Fills records from TOML tables with the matching and type rules of the settings file. Decoding
// stops at the first value of the wrong type; with `notes` (for Inspect) it writes every problem
// there instead, leaves that value out and goes on.
class SettingsDecoder {
 public:
  SettingsDecoder(const toml::table& table, std::string where, SettingsInspection* notes)
      : table_(table), where_(std::move(where)), notes_(notes) {}

  static Result<Settings> Decode(const toml::table& root, std::filesystem::path configFolder,
                                 SettingsInspection* notes);
  static SettingsInspection Inspect(std::string_view tomlText, std::filesystem::path configFolder);

 private:
  // The keys of settings.toml in decoding order, each with its field: the one list that both
  // loading and Inspect go by.
  static constexpr KeyDef<SettingsField> kSettingsKeys[] = {
      {"PORT", &Settings::port_},
      {"HTTP_LISTEN_ADDRESS", &Settings::httpListenAddress_},
      {"SENTRY_DSN", &Settings::sentryDsn_},
      {"ALERT_API_KEY", &Settings::alertApiKey_},
      {"SMTP_HOST", &Settings::smtpHost_},
      {"SMTP_PORT", &Settings::smtpPort_},
      {"SMTP_USERNAME", &Settings::smtpUserName_},
      {"SMTP_PASSWORD", &Settings::smtpPassword_},
      {"HEALTH_CHECK_URL", &Settings::healthCheckUrl_},
      {"HEALTH_CHECK_DURATION_SECONDS", &Settings::healthCheckDurationSeconds_},
      {"MINIMUM_PROVIDER_BALANCE", &Settings::minimumProviderBalance_},
      {"SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", &Settings::smsSkipMinutes_},
      {"SMS_SEND_CONCURRENCY", &Settings::smsSendConcurrency_},
      {"ALERT_POLLING_FREQUENCY_SECONDS", &Settings::alertPollingSeconds_},
      {"ALERT_TIMEOUT_AFTER_ERROR_SECONDS", &Settings::alertTimeoutAfterErrorSeconds_},
      {"SMTP_RECEIVERS", &Settings::smtpReceivers_},
      {"SMS_PROVIDER", &Settings::smsProviders_},
      {"NOTIFICATION_METHODS", &Settings::notificationMethods_},
      {"PUSH_NOTIFICATION_CHANNEL", &Settings::pushChannel_},
      {"ALERT_API_BASE_URL", &Settings::alertApiBaseUrl_},
      {"TURBOSMS_API_BASE_URL", &Settings::turboSmsApiBaseUrl_},
      {"SMSCLUB_API_BASE_URL", &Settings::smsClubApiBaseUrl_},
      {"PUSH_NOTIFICATION_BASE_URL", &Settings::pushBaseUrl_},
      {"STATE_FILE", &Settings::stateFile_},
      {"STATE_MAX_AGE_MINUTES", &Settings::stateMaxAgeMinutes_},
      {"DELIVERY_REPORTS", &Settings::deliveryReports_},
      {"DELIVERY_CHECK_MINUTES", &Settings::deliveryCheckMinutes_},
      {"DELIVERY_RESEND", &Settings::deliveryResend_},
      {"ETCD_ENDPOINTS", &Settings::etcdEndpoints_},
      {"CLUSTER_NAME", &Settings::clusterName_},
      {"NODE_NAME", &Settings::nodeName_},
      {"LEADER_LEASE_SECONDS", &Settings::leaderLeaseSeconds_},
      {"ETCD_USERNAME", &Settings::etcdUserName_},
      {"ETCD_PASSWORD", &Settings::etcdPassword_},
      {"ETCD_CA_FILE", &Settings::etcdCaFile_},
      {"ETCD_CERT_FILE", &Settings::etcdCertFile_},
      {"ETCD_KEY_FILE", &Settings::etcdKeyFile_},
  };
  static constexpr DurationKey kDurationKeys[] = {
      {"HEALTH_CHECK_DURATION_SECONDS", &Settings::healthCheckDurationSeconds_, 1, "seconds"},
      {"SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", &Settings::smsSkipMinutes_, 60, "minutes"},
      {"ALERT_POLLING_FREQUENCY_SECONDS", &Settings::alertPollingSeconds_, 1, "seconds"},
      {"ALERT_TIMEOUT_AFTER_ERROR_SECONDS", &Settings::alertTimeoutAfterErrorSeconds_, 1, "seconds"},
  };
  static constexpr KeyDef<ProviderField> kProviderKeys[] = {
      {"SMS_PROVIDER_NAME", &SmsProvider::SmsProviderName},
      {"SMS_PROVIDER_PRIORITY", &SmsProvider::SmsProviderPriority},
      {"SMS_ORIGINATOR", &SmsProvider::SmsOriginator},
      {"SMS_API_KEY", &SmsProvider::SmsApiKey},
  };

  // The node for `key`: the exact key, else the first key equal to it without regard to case.
  const toml::node* find(std::string_view key) const {
    if (const toml::node* node = table_.get(key)) return node;
    for (const auto& [name, node] : table_) {
      if (sameLetters(name.str(), key)) return &node;
    }
    return nullptr;
  }

  // A wait longer than kMaxWaitSeconds is refused like a value of the wrong type; Inspect leaves it out.
  Result<void> checkDuration(const DurationKey& key, int64_t& value) const {
    const int64_t most = kMaxWaitSeconds / key.secondsPerUnit;
    if (value <= most) return {};
    const std::string what = "expected at most " + std::to_string(most) + " " + std::string(key.unit) +
                             " (a longer wait cannot be timed), found " + std::to_string(value);
    value = 0;
    if (notes_ == nullptr) return Fail("toml: key " + where_ + std::string(key.name) + ": " + what);
    notes_->Findings.push_back({SettingsFinding::Kind::kWrongType, where_ + std::string(key.name), what});
    return {};
  }

  Result<void> mismatch(std::string_view key, std::string_view expected, const toml::node& node) const {
    std::ostringstream type;
    type << node.type();
    const std::string what = "expected " + std::string(expected) + ", found " + type.str();
    if (notes_ == nullptr) return Fail("toml: key " + where_ + std::string(key) + ": " + what);
    notes_->Findings.push_back({SettingsFinding::Kind::kWrongType, where_ + std::string(key), what});
    return {};
  }

  template <class Record, class Field>
  Result<void> read(const KeyDef<Field>& def, Record& record) const {
    return std::visit([&](auto member) { return readValue(def.name, record.*member); }, def.field);
  }

  Result<void> readValue(std::string_view key, std::string& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_string()) return mismatch(key, "a string", *node);
    out = node->as_string()->get();
    return {};
  }

  Result<void> readValue(std::string_view key, int64_t& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_integer()) return mismatch(key, "an integer", *node);
    out = node->as_integer()->get();
    return {};
  }

  Result<void> readValue(std::string_view key, std::optional<bool>& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_boolean()) return mismatch(key, "a boolean", *node);
    out = node->as_boolean()->get();
    return {};
  }

  // A float key also takes an integer.
  Result<void> readValue(std::string_view key, double& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (node->is_floating_point()) {
      out = node->as_floating_point()->get();
    } else if (node->is_integer()) {
      out = static_cast<double>(node->as_integer()->get());
    } else {
      return mismatch(key, "a float", *node);
    }
    return {};
  }

  Result<void> readValue(std::string_view key, std::vector<std::string>& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_array()) return mismatch(key, "an array of strings", *node);
    std::vector<std::string> list;
    for (const toml::node& element : *node->as_array()) {
      if (!element.is_string()) return mismatch(key, "an array of strings", element);
      list.push_back(element.as_string()->get());
    }
    out = std::move(list);
    return {};
  }

  Result<void> readValue(std::string_view key, std::vector<SmsProvider>& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_array_of_tables()) return mismatch(key, "an array of tables", *node);
    std::vector<SmsProvider> providers;
    for (const toml::node& element : *node->as_array()) {
      const toml::table& table = *element.as_table();
      const std::string label = notes_ ? providerLabel(key, providers.size() + 1, table) : "";
      const SettingsDecoder provider(table, notes_ ? label + " " : std::string(key) + ".", notes_);
      SmsProvider p;
      for (const auto& def : kProviderKeys) {
        if (auto r = provider.read(def, p); !r) return r;
      }
      if (notes_) {
        provider.noteUnknownKeys(kProviderKeys);
        notes_->Providers.push_back({label, p});
      }
      providers.push_back(std::move(p));
    }
    out = std::move(providers);
    return {};
  }

  // "SMS_PROVIDER 2 (smsclub)": the table's place among the provider tables and its name, if any.
  static std::string providerLabel(std::string_view key, size_t number, const toml::table& table) {
    std::string label = std::string(key) + " " + std::to_string(number);
    const toml::node* name = SettingsDecoder(table, "", nullptr).find("SMS_PROVIDER_NAME");
    if (name != nullptr && name->is_string() && !name->as_string()->get().empty()) {
      label += " (" + name->as_string()->get() + ")";
    }
    return label;
  }

  // Notes every key of the table that decoding did not read, with the nearest known key when one
  // is close enough to be a misspelling of it.
  template <class Field, size_t N>
  void noteUnknownKeys(const KeyDef<Field> (&defs)[N]) const {
    // Looked up once: a table may hold very many keys.
    std::array<const toml::node*, N> read{};
    for (size_t i = 0; i < N; ++i) read[i] = find(defs[i].name);
    for (const auto& [name, node] : table_) {
      if (std::ranges::find(read, &node) != read.end()) continue;
      const std::string_view text = name.str();
      std::string why = "unknown key, ignored";
      const auto twin = std::ranges::find_if(defs, [&](const auto& def) { return sameLetters(def.name, text); });
      if (twin != std::end(defs)) {
        why = "ignored: " + std::string(twin->name) + " is given more than once (letter case aside)";
      } else if (const auto nearest = nearestKey(text, defs)) {
        why += "; did you mean " + std::string(*nearest) + "?";
      }
      notes_->Findings.push_back({SettingsFinding::Kind::kUnknownKey, where_ + std::string(text), why});
    }
  }

  // The known key that `text` is close enough to be a misspelling of: at most 3 edits away, fewer
  // for short keys.
  template <class Field, size_t N>
  static std::optional<std::string_view> nearestKey(std::string_view text, const KeyDef<Field> (&defs)[N]) {
    const size_t limit = std::min<size_t>(3, (text.size() + 2) / 3);
    std::optional<std::string_view> nearest;
    size_t best = limit + 1;
    for (const auto& def : defs) {
      // Lengths further apart than the limit need more edits than it allows.
      const size_t apart = text.size() > def.name.size() ? text.size() - def.name.size() : def.name.size() - text.size();
      if (apart > limit) continue;
      if (const size_t distance = editDistance(text, def.name); distance < best) {
        best = distance;
        nearest = def.name;
      }
    }
    return nearest;
  }

  const toml::table& table_;
  const std::string where_;
  SettingsInspection* const notes_;
};

Result<Settings> SettingsDecoder::Decode(const toml::table& root, std::filesystem::path configFolder,
                                         SettingsInspection* notes) {
  const SettingsDecoder d(root, "", notes);
  Settings s;
  s.configFolder_ = std::move(configFolder);
  s.alertApiBaseUrl_ = kDefaultAlertApiBaseUrl;
  s.turboSmsApiBaseUrl_ = kDefaultTurboSmsApiBaseUrl;
  s.smsClubApiBaseUrl_ = kDefaultSmsClubApiBaseUrl;
  s.pushBaseUrl_ = kDefaultPushNotificationBaseUrl;

  for (const auto& def : kSettingsKeys) {
    if (auto r = d.read(def, s); !r) return std::unexpected(r.error());
  }
  if (notes) d.noteUnknownKeys(kSettingsKeys);
  for (const auto& key : kDurationKeys) {
    if (auto r = d.checkDuration(key, s.*key.field); !r) return std::unexpected(r.error());
  }

  // A number out of its range stops loading; Inspect reports it and goes on with the default.
  const auto inRange = [notes](std::string_view key, int64_t& value, int64_t least, int64_t most) -> Result<void> {
    if (value >= least && value <= most) return {};
    const std::string what = "expected an integer from " + std::to_string(least) + " to " + std::to_string(most) +
                             ", found " + std::to_string(value);
    value = 0;
    if (notes == nullptr) return Fail("toml: key " + std::string(key) + ": " + what);
    notes->Findings.push_back({SettingsFinding::Kind::kWrongType, std::string(key), what});
    return {};
  };
  if (auto r = inRange("SMS_SEND_CONCURRENCY", s.smsSendConcurrency_, 0, kMaxSmsSendConcurrency); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = inRange("STATE_MAX_AGE_MINUTES", s.stateMaxAgeMinutes_, 0, kMaxStateMaxAgeMinutes); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = inRange("DELIVERY_CHECK_MINUTES", s.deliveryCheckMinutes_, 0, kMaxDeliveryCheckMinutes); !r) {
    return std::unexpected(r.error());
  }
  // Zero stands for the default here too; a lease under two seconds cannot be kept alive reliably.
  if (s.leaderLeaseSeconds_ != 0) {
    if (auto r = inRange("LEADER_LEASE_SECONDS", s.leaderLeaseSeconds_, kMinLeaderLease.count(), kMaxLeaderLease.count());
        !r) {
      return std::unexpected(r.error());
    }
  }
  // A zero written in the file counts as absent for these numbers.
  if (s.smsSendConcurrency_ == 0) s.smsSendConcurrency_ = 1;
  if (s.stateMaxAgeMinutes_ == 0) s.stateMaxAgeMinutes_ = kDefaultStateMaxAge.count();
  if (s.deliveryCheckMinutes_ == 0) s.deliveryCheckMinutes_ = kDefaultDeliveryCheck.count();
  if (s.leaderLeaseSeconds_ == 0) s.leaderLeaseSeconds_ = kDefaultLeaderLease.count();
  if (s.clusterName_.empty()) s.clusterName_ = kDefaultClusterName;
  if (s.minimumProviderBalance_ == 0) s.minimumProviderBalance_ = 100;
  if (s.alertPollingSeconds_ == 0) s.alertPollingSeconds_ = kDefaultAlertPollingPeriod.count();
  if (s.alertTimeoutAfterErrorSeconds_ == 0) s.alertTimeoutAfterErrorSeconds_ = kDefaultAlertWaitAfterError.count();
  // Only a list that is not given at all means e-mail; an empty one means no notices.
  if (d.find("NOTIFICATION_METHODS") == nullptr) s.notificationMethods_ = {"email"};

  std::ranges::sort(s.smsProviders_, {}, &SmsProvider::SmsProviderPriority);
  return s;
}

SettingsInspection SettingsDecoder::Inspect(std::string_view tomlText, std::filesystem::path configFolder) {
  SettingsInspection out;
  const auto root = parseToml(tomlText);
  if (!root) {
    out.Findings.push_back({SettingsFinding::Kind::kNotToml, "", root.error().Message()});
    return out;
  }
  // With notes, decoding goes past every problem and cannot fail.
  auto decoded = Decode(*root, std::move(configFolder), &out);
  if (decoded) {
    out.NotificationMethods = decoded->notificationMethods_;
    out.Decoded = std::move(*decoded);
  }
  return out;
}

Result<Settings> Settings::Parse(std::string_view tomlText, std::filesystem::path configFolder) {
  const auto root = parseToml(tomlText);
  if (!root) return std::unexpected(root.error());
  return SettingsDecoder::Decode(*root, std::move(configFolder), nullptr);
}

Loaded Load(const std::filesystem::path& configFolder) {
  std::optional<std::string> folderWarning;
  if (const auto made = files::CreateFolders(configFolder); !made) {
    folderWarning = "[Settings:initAppDirPath] - " + made.error().Message();
  }
  const auto content = files::ReadWholeFile(configFolder / "settings.toml");
  if (!content) return {std::unexpected(content.error()), std::move(folderWarning)};
  return {Settings::Parse(*content, configFolder), std::move(folderWarning)};
}

SettingsInspection Inspect(std::string_view tomlText, std::filesystem::path configFolder) {
  try {
    return SettingsDecoder::Inspect(tomlText, std::move(configFolder));
  } catch (const std::exception& e) {
    // The reader's own failures (out of memory on a hostile file) end here as a finding.
    SettingsInspection out;
    out.Findings.push_back({SettingsFinding::Kind::kNotToml, "", std::string("toml: ") + e.what()});
    return out;
  }
}

}  // namespace kelvaro::settings
