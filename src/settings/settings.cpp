#include "settings/settings.h"

#include <strings.h>
#include <algorithm>
#include <sstream>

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

bool Settings::NeedNotifyByEmail() const {
  return std::ranges::find(notificationMethods_, "email") != notificationMethods_.end();
}

bool Settings::NeedNotifyByPush() const {
  return std::ranges::find(notificationMethods_, "push") != notificationMethods_.end();
}

// Fills a record from one TOML table with the matching and type rules of the settings file.
class SettingsDecoder {
 public:
  explicit SettingsDecoder(const toml::table& table, std::string where = "")
      : table_(table), where_(std::move(where)) {}

  static Result<Settings> Decode(const toml::table& root, std::filesystem::path configFolder);

 private:
  // The node for `key`: the exact key, else the first key equal to it without regard to case.
  const toml::node* find(std::string_view key) const {
    if (const toml::node* node = table_.get(key)) return node;
    for (const auto& [name, node] : table_) {
      const std::string_view text = name.str();
      if (text.size() == key.size() && ::strncasecmp(text.data(), key.data(), key.size()) == 0) return &node;
    }
    return nullptr;
  }

  Error typeError(std::string_view key, std::string_view expected, const toml::node& node) const {
    std::ostringstream type;
    type << node.type();
    return Error("toml: key " + where_ + std::string(key) + ": expected " + std::string(expected) +
                 ", found " + type.str());
  }

  Result<void> readString(std::string_view key, std::string& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_string()) return std::unexpected(typeError(key, "a string", *node));
    out = node->as_string()->get();
    return {};
  }

  Result<void> readInt(std::string_view key, int64_t& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_integer()) return std::unexpected(typeError(key, "an integer", *node));
    out = node->as_integer()->get();
    return {};
  }

  Result<void> readFloat(std::string_view key, double& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (node->is_floating_point()) {
      out = node->as_floating_point()->get();
    } else if (node->is_integer()) {
      out = static_cast<double>(node->as_integer()->get());
    } else {
      return std::unexpected(typeError(key, "a float", *node));
    }
    return {};
  }

  // Reports whether the key was present, so that an absent list can be told from an empty one.
  Result<bool> readStrings(std::string_view key, std::vector<std::string>& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return false;
    if (!node->is_array()) return std::unexpected(typeError(key, "an array of strings", *node));
    out.clear();
    for (const toml::node& element : *node->as_array()) {
      if (!element.is_string()) return std::unexpected(typeError(key, "an array of strings", element));
      out.push_back(element.as_string()->get());
    }
    return true;
  }

  Result<void> readProviders(std::string_view key, std::vector<SmsProvider>& out) const {
    const toml::node* node = find(key);
    if (node == nullptr) return {};
    if (!node->is_array_of_tables()) return std::unexpected(typeError(key, "an array of tables", *node));
    for (const toml::node& element : *node->as_array()) {
      const SettingsDecoder provider(*element.as_table(), std::string(key) + ".");
      SmsProvider p;
      if (auto r = provider.readString("SMS_PROVIDER_NAME", p.SmsProviderName); !r) return r;
      if (auto r = provider.readInt("SMS_PROVIDER_PRIORITY", p.SmsProviderPriority); !r) return r;
      if (auto r = provider.readString("SMS_ORIGINATOR", p.SmsOriginator); !r) return r;
      if (auto r = provider.readString("SMS_API_KEY", p.SmsApiKey); !r) return r;
      out.push_back(std::move(p));
    }
    return {};
  }

  const toml::table& table_;
  const std::string where_;
};

Result<Settings> SettingsDecoder::Decode(const toml::table& root, std::filesystem::path configFolder) {
  const SettingsDecoder d(root);
  Settings s;
  s.configFolder_ = std::move(configFolder);
  s.alertApiBaseUrl_ = kDefaultAlertApiBaseUrl;
  s.turboSmsApiBaseUrl_ = kDefaultTurboSmsApiBaseUrl;
  s.smsClubApiBaseUrl_ = kDefaultSmsClubApiBaseUrl;
  s.pushBaseUrl_ = kDefaultPushNotificationBaseUrl;

  Result<void> r;
  if (r = d.readInt("PORT", s.port_); !r) return std::unexpected(r.error());
  if (r = d.readString("SENTRY_DSN", s.sentryDsn_); !r) return std::unexpected(r.error());
  if (r = d.readString("ALERT_API_KEY", s.alertApiKey_); !r) return std::unexpected(r.error());
  if (r = d.readString("SMTP_HOST", s.smtpHost_); !r) return std::unexpected(r.error());
  if (r = d.readInt("SMTP_PORT", s.smtpPort_); !r) return std::unexpected(r.error());
  if (r = d.readString("SMTP_USERNAME", s.smtpUserName_); !r) return std::unexpected(r.error());
  if (r = d.readString("SMTP_PASSWORD", s.smtpPassword_); !r) return std::unexpected(r.error());
  if (r = d.readString("HEALTH_CHECK_URL", s.healthCheckUrl_); !r) return std::unexpected(r.error());
  if (r = d.readInt("HEALTH_CHECK_DURATION_SECONDS", s.healthCheckDurationSeconds_); !r) return std::unexpected(r.error());
  if (r = d.readFloat("MINIMUM_PROVIDER_BALANCE", s.minimumProviderBalance_); !r) return std::unexpected(r.error());
  if (r = d.readInt("SMS_SKIP_SEND_AFTER_ERRORS_TIMEOUT_IN_MINUTES", s.smsSkipMinutes_); !r) return std::unexpected(r.error());
  if (r = d.readInt("ALERT_POLLING_FREQUENCY_SECONDS", s.alertPollingSeconds_); !r) return std::unexpected(r.error());
  if (r = d.readInt("ALERT_TIMEOUT_AFTER_ERROR_SECONDS", s.alertTimeoutAfterErrorSeconds_); !r) return std::unexpected(r.error());
  if (auto list = d.readStrings("SMTP_RECEIVERS", s.smtpReceivers_); !list) return std::unexpected(list.error());
  if (r = d.readProviders("SMS_PROVIDER", s.smsProviders_); !r) return std::unexpected(r.error());
  const auto methodsGiven = d.readStrings("NOTIFICATION_METHODS", s.notificationMethods_);
  if (!methodsGiven) return std::unexpected(methodsGiven.error());
  if (r = d.readString("PUSH_NOTIFICATION_CHANNEL", s.pushChannel_); !r) return std::unexpected(r.error());
  if (r = d.readString("ALERT_API_BASE_URL", s.alertApiBaseUrl_); !r) return std::unexpected(r.error());
  if (r = d.readString("TURBOSMS_API_BASE_URL", s.turboSmsApiBaseUrl_); !r) return std::unexpected(r.error());
  if (r = d.readString("SMSCLUB_API_BASE_URL", s.smsClubApiBaseUrl_); !r) return std::unexpected(r.error());
  if (r = d.readString("PUSH_NOTIFICATION_BASE_URL", s.pushBaseUrl_); !r) return std::unexpected(r.error());

  // A zero written in the file counts as absent for these three numbers.
  if (s.minimumProviderBalance_ == 0) s.minimumProviderBalance_ = 100;
  if (s.alertPollingSeconds_ == 0) s.alertPollingSeconds_ = 1;
  if (s.alertTimeoutAfterErrorSeconds_ == 0) s.alertTimeoutAfterErrorSeconds_ = 10;
  if (!*methodsGiven) s.notificationMethods_ = {"email"};

  std::ranges::sort(s.smsProviders_, {}, &SmsProvider::SmsProviderPriority);
  return s;
}

namespace {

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

}  // namespace

Result<Settings> Settings::Parse(std::string_view tomlText, std::filesystem::path configFolder) {
  if (const size_t line = lineWithTooManyDots(tomlText); line != 0) {
    return Fail("toml: line " + std::to_string(line) + ": more than " + std::to_string(kMaxDotsInALine) +
                " dots in one line; no key of the settings is nested that deep");
  }
  toml::table root;
  try {
    root = toml::parse(tomlText, std::string_view{"settings.toml"});
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail("toml: line " + std::to_string(where.line) + ", column " + std::to_string(where.column) +
                ": " + std::string(e.description()));
  }
  return SettingsDecoder::Decode(root, std::move(configFolder));
}

Result<Settings> Load(const std::filesystem::path& configFolder, std::string* folderWarning) {
  if (auto made = files::CreateFolders(configFolder); !made && folderWarning) {
    *folderWarning = "[Settings:initAppDirPath] - " + made.error().Message();
  }
  const auto content = files::ReadWholeFile(configFolder / "settings.toml");
  if (!content) return std::unexpected(content.error());
  return Settings::Parse(*content, configFolder);
}

}  // namespace kelvaro::settings
