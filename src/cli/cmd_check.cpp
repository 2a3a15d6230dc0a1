#include "cli/cmd_check.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_internal.h"
#include "cli_utils/utils.h"
#include "common/files.h"
#include "common/json.h"
#include "common/number_text.h"
#include "common/shown_text.h"
#include "etcd/client.h"
#include "etcd/election.h"
#include "etcd/pair.h"
#include "region/alert_type.h"
#include "region/dto_region.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "restapi/smsapi/gateways.h"
#include "restapi/utils.h"
#include "settings/settings.h"
#include "state/alert_memory.h"
#include "storage/digest.h"
#include "storage/region_index.h"
#include "storage/storage.h"
#include "tracking/sentry_client.h"

namespace kelvaro::cli {
namespace {

using region::DtoRegion;
using settings::SettingsInspection;
using storage::Subscription;
using Severity = CheckFinding::Severity;

// A settings file is a page of text; one far larger is not read at all.
constexpr size_t kMaxSettingsBytes = 1024 * 1024;
// Room for a thousand subscriptions with whole region trees.
constexpr size_t kMaxDataFileBytes = 32 * 1024 * 1024;
// A subscription nests a few levels of regions; far deeper nesting is not data the program wrote,
// and decoding it would recurse as deep. The region decoder's limit bounds the file's JSON nesting
// too; as each region level takes two JSON levels, a file stops at about half the decoder's depth,
// still far beyond the three levels of real data.
constexpr size_t kMaxJsonDepth = region::kMaxRegionDepth;
// The packaged service's user.
constexpr const char* kServiceUser = "kelvaro";
// The longest subject or text that a finding line shows.
constexpr size_t kMaxShownBytes = 300;
// A certificate chain or key file is a few KiB; a bundle of authorities a few hundred.
constexpr size_t kMaxTlsFileBytes = 4 * 1024 * 1024;
// The etcd key that the write test names: under the pair's prefix, and never written.
constexpr std::string_view kWriteTestKey = "check";

// Prints each finding as it comes and counts them.
class Findings {
 public:
  explicit Findings(cli_utils::Console& console) : console_(console) {}

  void Fail(std::string subject, std::string text) { add({Severity::kFailure, std::move(subject), std::move(text)}); }
  void Warn(std::string subject, std::string text) { add({Severity::kWarning, std::move(subject), std::move(text)}); }

  size_t Failures() const { return failures_; }

  // "check: 2 failures, 1 warning".
  std::string CountsLine() const {
    const auto count = [](size_t n, std::string_view word) {
      return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
    };
    return "check: " + count(failures_, "failure") + ", " + count(warnings_, "warning");
  }

 private:
  void add(const CheckFinding& finding) {
    ++(finding.Level == Severity::kFailure ? failures_ : warnings_);
    console_.Line(FindingLine(finding));
  }

  cli_utils::Console& console_;
  size_t failures_ = 0;
  size_t warnings_ = 0;
};

std::string systemError(int err) { return std::strerror(err); }

// A URL that the request layer takes and that speaks HTTP.
Result<void> checkUrl(const std::string& url) {
  if (auto request = restapi::NewRequest("GET", url); !request) return std::unexpected(request.error());
  const std::string_view text = url;
  const auto startsWith = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
  };
  if (!startsWith("http://") && !startsWith("https://")) return Fail("\"" + url + "\" is not an http or https URL");
  return {};
}

bool validPort(int64_t port) { return port >= 1 && port <= 65535; }

void checkProviders(Findings& out, const std::string& file, const SettingsInspection& inspection) {
  if (inspection.Providers.empty()) {
    out.Fail(file + " SMS_PROVIDER", "no provider is configured: no SMS can be sent");
    return;
  }
  // Labels by priority, in file order, to find the priorities given more than once.
  std::map<int64_t, std::vector<std::string>> byPriority;
  for (const auto& [label, p] : inspection.Providers) {
    const std::string subject = file + " " + label;
    if (p.SmsProviderName.empty()) {
      out.Fail(subject, "SMS_PROVIDER_NAME is empty (" + restapi::smsapi::GatewayNames() + ")");
    } else if (restapi::smsapi::FindGateway(p.SmsProviderName) == nullptr) {
      out.Fail(subject, "SMS_PROVIDER_NAME \"" + p.SmsProviderName + "\" is no known gateway (" +
                            restapi::smsapi::GatewayNames() + "): every send through it fails");
    }
    if (p.SmsApiKey.empty()) out.Fail(subject, "SMS_API_KEY is empty");
    if (p.SmsOriginator.empty()) out.Fail(subject, "SMS_ORIGINATOR is empty");
    byPriority[p.SmsProviderPriority].push_back(label);
  }
  for (const auto& [priority, labels] : byPriority) {
    if (labels.size() < 2) continue;
    std::string others;
    for (size_t i = 1; i < labels.size(); ++i) others += (i > 1 ? " and " : "") + labels[i];
    out.Warn(file + " " + labels.front(), "has the same SMS_PROVIDER_PRIORITY " + std::to_string(priority) + " as " +
                                              others + ": which of them is used first is not defined");
  }
}

void checkNotifications(Findings& out, const std::string& file, const SettingsInspection& inspection) {
  const settings::Settings& s = *inspection.Decoded;
  for (const std::string& method : inspection.NotificationMethods) {
    if (method != "email" && method != "push") {
      out.Fail(file + " NOTIFICATION_METHODS",
               "unknown method \"" + method + "\" (email or push, in small letters): it is ignored");
    }
  }
  if (s.NeedNotifyByEmail()) {
    const std::string because = ", but e-mail notifications are on";
    if (s.SmtpHost().empty()) out.Fail(file + " SMTP_HOST", "is empty" + because);
    if (!validPort(s.SmtpPort())) {
      out.Fail(file + " SMTP_PORT", "is " + std::to_string(s.SmtpPort()) + ", not a port (1 to 65535)" + because);
    }
    if (s.SmtpReceivers().empty()) out.Fail(file + " SMTP_RECEIVERS", "is empty" + because);
  }
  if (s.NeedNotifyByPush() && s.PushNotificationChannel().empty()) {
    out.Fail(file + " PUSH_NOTIFICATION_CHANNEL", "is empty, but push notifications are on");
  }
}

// Whether an etcd endpoint is https: only then are the TLS files used.
bool anyHttps(const settings::Settings& s) {
  return std::ranges::any_of(s.EtcdEndpoints(), [](const std::string& endpoint) {
    return endpoint.size() >= 8 && ::strncasecmp(endpoint.c_str(), "https://", 8) == 0;
  });
}

// The failover pair's keys. A user without a password (or the reverse) is refused by etcd, or is
// a half-finished edit; either way the pair would not coordinate.
void checkPairSettings(Findings& out, const std::string& file, const settings::Settings& s) {
  for (const std::string& endpoint : s.EtcdEndpoints()) {
    if (auto usable = checkUrl(endpoint); !usable) out.Fail(file + " ETCD_ENDPOINTS", usable.error().Message());
  }
  if (!s.EtcdUserName().empty() && s.EtcdPassword().empty()) {
    out.Fail(file + " ETCD_PASSWORD", "is empty, but ETCD_USERNAME is set");
  } else if (s.EtcdUserName().empty() && !s.EtcdPassword().empty()) {
    out.Fail(file + " ETCD_USERNAME", "is empty, but ETCD_PASSWORD is set: the password is never used");
  }
  if (s.PairMode() && !s.StateFile().empty()) {
    out.Warn(file + " STATE_FILE", "ignored in a pair: the memory of alerts lives in etcd");
  }
  if (!s.EtcdCertFile().empty() && s.EtcdKeyFile().empty()) {
    out.Fail(file + " ETCD_KEY_FILE", "is empty, but ETCD_CERT_FILE is set: give both or neither");
  } else if (s.EtcdCertFile().empty() && !s.EtcdKeyFile().empty()) {
    out.Fail(file + " ETCD_CERT_FILE", "is empty, but ETCD_KEY_FILE is set: give both or neither");
  }
  if (!anyHttps(s)) {
    for (const auto& [key, path] : {std::pair{"ETCD_CA_FILE", s.EtcdCaFile()}, std::pair{"ETCD_CERT_FILE", s.EtcdCertFile()},
                                    std::pair{"ETCD_KEY_FILE", s.EtcdKeyFile()}}) {
      if (!path.empty()) out.Warn(file + " " + key, "is set, but no endpoint in ETCD_ENDPOINTS is https: it is not used");
    }
  }
}

// The values of a settings text that decoded: what the service would meet with them.
void checkSettingsValues(Findings& out, const std::string& file, const SettingsInspection& inspection) {
  const settings::Settings& s = *inspection.Decoded;
  if (s.AlertApiKey().empty()) out.Fail(file + " ALERT_API_KEY", "is empty: the alert service refuses every request");
  checkProviders(out, file, inspection);
  std::vector<std::pair<std::string_view, const std::string&>> baseUrls = {
      {"ALERT_API_BASE_URL", s.AlertApiBaseUrl()}};
  for (const restapi::smsapi::GatewayKind& gateway : restapi::smsapi::kGateways) {
    baseUrls.emplace_back(gateway.baseUrlKey, (s.*gateway.baseUrl)());
  }
  baseUrls.emplace_back("PUSH_NOTIFICATION_BASE_URL", s.PushNotificationBaseUrl());
  for (const auto& [key, url] : baseUrls) {
    if (auto usable = checkUrl(url); !usable) out.Fail(file + " " + std::string(key), usable.error().Message());
  }
  checkNotifications(out, file, inspection);
  checkPairSettings(out, file, s);
  if (!s.SentryDsn().empty()) {
    if (auto dsn = tracking::ParseDsn(s.SentryDsn()); !dsn) out.Fail(file + " SENTRY_DSN", dsn.error().Message());
  }
  if (!s.HealthCheckUrl().empty()) {
    if (auto usable = checkUrl(s.HealthCheckUrl()); !usable) {
      out.Fail(file + " HEALTH_CHECK_URL", usable.error().Message() + ": the health check never calls it");
    }
  }
}

// The settings file: readable, not readable by everyone, and its text. Gives what was read of it,
// or none when it could not be read at all.
std::optional<SettingsInspection> checkSettingsFile(Findings& out, const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "settings.toml";
  const std::string file = path.string();
  const auto read = files::ReadSmallFile(path, kMaxSettingsBytes);
  if (!read) {
    out.Fail(file, read.error().Message());
    return std::nullopt;
  }
  if ((read->mode & S_IROTH) != 0) {
    out.Warn(file, "every user of the machine can read it, and it holds keys and passwords (chmod o-r)");
  }
  SettingsInspection inspection = settings::Inspect(read->content, folder);
  for (const settings::SettingsFinding& finding : inspection.Findings) {
    const std::string subject = finding.Key.empty() ? file : file + " " + finding.Key;
    if (finding.Problem == settings::SettingsFinding::Kind::kUnknownKey) {
      out.Warn(subject, finding.Text);
    } else {
      out.Fail(subject, finding.Text);
    }
  }
  if (inspection.Decoded) checkSettingsValues(out, file, inspection);
  return inspection;
}

// A region of subscription `number` (0-based) that an earlier subscription's tree holds too: the
// service texts only the earlier one for it. Its districts are not reported again.
void checkCoverage(Findings& out, const std::string& subject, const std::vector<Subscription>& subscriptions,
                   const storage::RegionIndex& index, const DtoRegion& region, size_t number) {
  if (const auto hit = index.Find(region.RegionId); hit && hit->subscription != number) {
    out.Warn(subject, "region " + region.RegionName + " (" + region.RegionId + ") is already covered by subscription " +
                          std::to_string(hit->subscription + 1) + " (" +
                          subscriptions[hit->subscription].Region.RegionName +
                          "): the service texts only that one for it");
    return;
  }
  for (const DtoRegion& child : region.Children()) checkCoverage(out, subject, subscriptions, index, child, number);
}

// Texts by alert type that are never sent: for a type the alert service does not use, or with no
// template (an empty text).
void checkTypeTexts(Findings& out, const std::string& subject, const Subscription& s) {
  std::string known;
  for (const region::NamedAlertType& named : region::kNamedAlertTypes) {
    known += (known.empty() ? "" : ", ") + std::string(named.Name);
  }
  for (const auto& [texts, kind] : {std::pair{&s.AlarmSmsByType, "alarm"}, std::pair{&s.ClearSmsByType, "clear"}}) {
    for (const auto& [type, text] : *texts) {
      if (!region::FindNamedAlertType(type)) {
        out.Warn(subject, std::string("the ") + kind + " text for alert type \"" + type +
                              "\" is never sent: the alert service uses no such type (" + known + ")");
      } else if (text.Message.empty()) {
        out.Warn(subject,
                 std::string("the ") + kind + " text for alert type " + type + " has no template: it is never sent");
      }
    }
  }
}

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// Whether `reader` has the permission of the class it falls in (owner, group or others) for a file of
// this mode, owner and group, as the kernel decides it: the first class that fits counts.
bool permitted(const DataReader& reader, mode_t mode, uid_t uid, gid_t gid, mode_t ownerBit, mode_t groupBit,
               mode_t otherBit) {
  if (reader.uid && *reader.uid == 0) return true;
  if (reader.uid && *reader.uid == uid) return (mode & ownerBit) != 0;
  if (std::ranges::find(reader.groups, gid) != reader.groups.end()) return (mode & groupBit) != 0;
  return (mode & otherBit) != 0;
}

// The service's reader can enter the file's folder and read the file.
bool readerMayRead(Findings& out, const std::filesystem::path& path, const files::SmallFile& file, const DataReader& reader) {
  const std::string owners = " (mode " + [&] {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(file.mode & 07777));
    return std::string(text);
  }() + ", " + userName(file.uid) + ":" + groupName(file.gid) + ")";
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 &&
      !permitted(reader, st.st_mode, st.st_uid, st.st_gid, S_IXUSR, S_IXGRP, S_IXOTH)) {
    out.Fail(path.string(), "the service's " + reader.name + " cannot enter the folder " + folder.string() +
                                ", so it cannot read the file");
    return false;
  }
  if (!permitted(reader, file.mode, file.uid, file.gid, S_IRUSR, S_IRGRP, S_IROTH)) {
    out.Fail(path.string(), "the service's " + reader.name + " cannot read it" + owners +
                                ": the service cannot start observing, and a running one keeps its old subscriptions");
    return false;
  }
  return true;
}

// A data file that storage can be given: a regular file of sane size and nesting, that `reader` (when
// given) may read. A missing one passes here; storage names it.
bool dataFileReadable(Findings& out, const std::filesystem::path& path, const std::optional<DataReader>& reader) {
  int err = 0;
  const auto read = files::ReadSmallFile(path, kMaxDataFileBytes, &err);
  if (!read) {
    if (err == ENOENT) return true;
    out.Fail(path.string(), read.error().Message());
    return false;
  }
  if (reader) readerMayRead(out, path, *read, *reader);
  if (json::NestingDepth(read->content) > kMaxJsonDepth) {
    out.Fail(path.string(), "nests arrays and objects more than " + std::to_string(kMaxJsonDepth) + " deep; not read");
    return false;
  }
  return true;
}

void checkSubscriptions(Findings& out, const std::filesystem::path& folder, const std::optional<DataReader>& reader) {
  const storage::Storage storage(folder);
  const std::filesystem::path path = storage.SubscriptionsPath();
  if (!dataFileReadable(out, path, reader)) return;
  const auto subscriptions = storage.ReadSubscriptions();
  if (!subscriptions) {
    out.Fail(path.string(), subscriptions.error().Message());
    return;
  }
  storage::RegionIndex index;
  index.Rebuild(*subscriptions);
  for (size_t i = 0; i < subscriptions->size(); ++i) {
    const Subscription& s = (*subscriptions)[i];
    // Numbered as `monitor` lists them.
    const std::string subject = path.string() + " subscription " + std::to_string(i + 1) + " (" + s.Region.RegionName + ")";
    if (!s.Phones || s.Phones->empty()) out.Fail(subject, "has no phone number");
    for (const std::string& phone : s.Phones.value_or(std::vector<std::string>{})) {
      if (!acceptsPhoneNumber(phone)) out.Fail(subject, "invalid phone number \"" + phone + "\"");
    }
    if (s.AlarmSms.Message.empty()) out.Fail(subject, "the alarm text is empty");
    if (s.ClearSms.Message.empty()) out.Fail(subject, "the clear text is empty");
    checkTypeTexts(out, subject, s);
    checkCoverage(out, subject, *subscriptions, index, s.Region, i);
  }
}

// Only the management commands read the templates; the service does not.
void checkTemplates(Findings& out, const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "templates.conf";
  if (!dataFileReadable(out, path, std::nullopt)) return;
  if (const auto templates = storage::Storage(folder).ReadSmsTemplates(); !templates) {
    out.Fail(path.string(), templates.error().Message());
  }
}

// The log file can be opened for appending, or, when it is missing, created in its folder. Opens
// without waiting and writes nothing.
void checkLogFile(Findings& out, const std::filesystem::path& logFile) {
  const std::string file = logFile.string();
  struct stat st {};
  if (::stat(logFile.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      out.Fail(file, "cannot be opened for appending: " + systemError(err));
      return;
    }
    const std::filesystem::path folder = logFile.has_parent_path() ? logFile.parent_path() : ".";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      out.Fail(file, "is missing and cannot be created: " + folder.string() + ": " + systemError(errno));
    }
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    out.Fail(file, "is a folder, not a file");
    return;
  }
  const files::Fd fd(::open(logFile.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) out.Fail(file, "cannot be opened for appending: " + systemError(errno));
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

Bio memoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The certificates of a PEM text, in order.
std::vector<Certificate> pemCertificates(const std::string& text) {
  std::vector<Certificate> out;
  const Bio bio = memoryBio(text);
  while (bio) {
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    out.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// The unencrypted private key of a PEM text (no password is asked for), or null.
PrivateKey pemPrivateKey(const std::string& text) {
  const Bio bio = memoryBio(text);
  static char noPassword[] = "";
  PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, noPassword) : nullptr);
  ERR_clear_error();
  return key;
}

// A TLS file of the settings: readable (by the service's reader, when known), or none after a finding.
std::optional<std::string> tlsFile(Findings& out, const std::string& subject, const std::filesystem::path& path,
                                   const std::optional<DataReader>& reader) {
  const auto read = files::ReadSmallFile(path, kMaxTlsFileBytes);
  if (!read) {
    out.Fail(subject, path.string() + " " + read.error().Message() + ": the TLS handshake with etcd cannot be made");
    return std::nullopt;
  }
  if (reader && !readerMayRead(out, path, *read, *reader)) return std::nullopt;
  return read->content;
}

// The files that the etcd client presents on https endpoints: each readable and of its kind, the
// certificate current and the key its own.
void checkEtcdTlsFiles(Findings& out, const std::string& file, const settings::Settings& s,
                       const std::optional<DataReader>& reader) {
  if (!anyHttps(s)) return;  // unused: a warning of the settings
  if (!s.EtcdCaFile().empty()) {
    const std::string subject = file + " ETCD_CA_FILE";
    if (const auto text = tlsFile(out, subject, s.EtcdCaFile(), reader); text && pemCertificates(*text).empty()) {
      out.Fail(subject, s.EtcdCaFile().string() + " holds no PEM certificate");
    }
  }
  if (s.EtcdCertFile().empty() || s.EtcdKeyFile().empty()) return;  // a finding of the settings already
  const std::string certSubject = file + " ETCD_CERT_FILE";
  const std::string keySubject = file + " ETCD_KEY_FILE";
  const auto certText = tlsFile(out, certSubject, s.EtcdCertFile(), reader);
  const auto keyText = tlsFile(out, keySubject, s.EtcdKeyFile(), reader);
  std::vector<Certificate> chain;
  PrivateKey key;
  if (certText) {
    chain = pemCertificates(*certText);
    if (chain.empty()) {
      out.Fail(certSubject, s.EtcdCertFile().string() + " holds no PEM certificate");
    } else if (X509_cmp_current_time(X509_get0_notAfter(chain.front().get())) < 0) {
      out.Fail(certSubject, "the certificate in " + s.EtcdCertFile().string() + " has expired: etcd refuses it");
    }
  }
  if (keyText) {
    key = pemPrivateKey(*keyText);
    if (!key) out.Fail(keySubject, s.EtcdKeyFile().string() + " holds no unencrypted PEM private key");
  }
  if (!chain.empty() && key && X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    out.Fail(keySubject, "the key in " + s.EtcdKeyFile().string() + " does not belong to the certificate in " +
                             s.EtcdCertFile().string() + ": the TLS handshake with etcd fails");
  }
}

// The state file's folder is there and the service may make files in it; the file, when present,
// holds a memory of alerts. A bad file does not stop the service, which starts without it.
void checkStateFile(Findings& out, const settings::Settings& s, const std::optional<DataReader>& reader) {
  const std::filesystem::path path = s.StateFile();
  if (path.empty()) return;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string consequence = ": the service cannot keep its memory of alerts, so a restart may repeat alarms or miss clears";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    out.Fail(path.string(), "its folder " + folder.string() + " cannot be used: " + systemError(errno) + consequence);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.Fail(path.string(), folder.string() + " is not a folder" + consequence);
    return;
  }
  const bool writable =
      reader ? permitted(*reader, st.st_mode, st.st_uid, st.st_gid, S_IWUSR, S_IWGRP, S_IWOTH) &&
                   permitted(*reader, st.st_mode, st.st_uid, st.st_gid, S_IXUSR, S_IXGRP, S_IXOTH)
             : ::access(folder.c_str(), W_OK | X_OK) == 0;
  if (!writable) {
    out.Fail(path.string(), (reader ? "the service's " + reader->name : std::string("this user")) +
                                " cannot write in its folder " + folder.string() + consequence);
    return;
  }
  const auto memory = state::ReadStateFile(path);
  if (!memory && memory.error().Problem == state::ReadProblem::kUnusable) {
    out.Warn(path.string(), memory.error().Reason.Message() +
                                ": the service starts without its memory of alerts and replaces the file");
  }
}

void checkBalance(Findings& out, const CheckDeps& deps, const settings::Settings& s,
                  const settings::InspectedProvider& inspected) {
  const settings::SmsProvider& p = inspected.Provider;
  const restapi::smsapi::GatewayKind* gateway = restapi::smsapi::FindGateway(p.SmsProviderName);
  if (gateway == nullptr || !checkUrl((s.*gateway->baseUrl)())) return;  // already a finding of the settings
  const restapi::smsapi::BalanceResult balance =
      gateway->newClient(deps.rest, (s.*gateway->baseUrl)(), p)->Balance();
  if (balance.error) {
    out.Fail(inspected.Label, "the balance request failed: " + balance.error->Message());
  } else if (balance.balance < s.MinimumSmsProviderBalance()) {
    out.Fail(inspected.Label, "the balance " + NumberText(balance.balance, NumberForm::kShortest) +
                                  " is below MINIMUM_PROVIDER_BALANCE " +
                                  NumberText(s.MinimumSmsProviderBalance(), NumberForm::kShortest));
  }
}

// Whether this node's etcd user may write the pair's keys, without writing any: a transaction whose
// condition never holds (no key has a create revision below 0) and that would put a key under the
// prefix. etcd checks the permissions of both branches before it looks at the condition, so a user
// who may only read gets "permission denied" and a user who may write gets a failed transaction.
void checkWritePermission(Findings& out, etcd::Client& client, const etcd::Election& election,
                          const settings::Settings& s) {
  const std::string prefix = election.Keys().prefix;
  const std::string key = election.Key(kWriteTestKey);
  etcd::TxnRequest never;
  never.compares.push_back(etcd::Compare::CreateRevision(key, etcd::Compare::Relation::kLess, 0));
  never.success.emplace_back(etcd::PutRequest{key, "", 0, false});
  const auto written = client.Txn(never);
  if (written && !written->succeeded) return;
  const std::string user = s.EtcdUserName().empty() ? "etcd" : "etcd user " + s.EtcdUserName();
  if (!written && written.error().Message().find("permission denied") != std::string::npos) {
    out.Fail(user, "may not write the pair's keys under " + prefix + " (" + written.error().Message() +
                       "), so no node can lead; grant it with: etcdctl role grant-permission <its role> "
                       "--prefix=true readwrite " + prefix);
  } else if (!written) {
    out.Fail(user, "the write test on " + prefix + " failed: " + written.error().Message());
  } else {
    out.Fail("etcd key " + key, "a transaction whose condition cannot hold ran: etcd does not answer as etcd");
  }
}

// The etcd cluster of a pair: every endpoint on its own, then, through all of them, the login, the
// leader key and the digest that the leader published of its data files. Only reads.
void checkPair(Findings& out, const CheckDeps& deps, const settings::Settings& s) {
  std::vector<std::string> endpoints;
  for (const std::string& endpoint : s.EtcdEndpoints()) {
    if (!checkUrl(endpoint)) continue;  // already a finding of the settings
    // A client of this endpoint alone, so that one that answers does not hide one that does not.
    etcd::Client alone(deps.rest, {endpoint}, std::nullopt, etcd::kDefaultRequestTimeout, etcd::TlsFilesOf(s));
    if (const auto status = alone.Status(); !status) {
      out.Fail("etcd " + endpoint, "does not answer: " + status.error().Message());
    } else {
      endpoints.push_back(endpoint);
    }
  }
  if (endpoints.empty()) return;

  // As the service logs in: with credentials whenever a user is named.
  std::optional<etcd::Credentials> credentials;
  if (!s.EtcdUserName().empty()) credentials = etcd::Credentials{s.EtcdUserName(), s.EtcdPassword()};
  etcd::Client client(deps.rest, endpoints, credentials, etcd::kDefaultRequestTimeout, etcd::TlsFilesOf(s));
  etcd::Election election(client, s.ClusterName());
  const auto leader = election.Leader();
  if (!leader) {
    if (leader.error().Kind() == etcd::ErrorKind::kAuthFailed) {
      out.Fail("etcd user " + s.EtcdUserName(), "the login failed: " + leader.error().Message());
    } else {
      out.Fail("etcd key " + election.Keys().leader, "cannot be read: " + leader.error().Message());
    }
    return;
  }
  if (!leader->has_value()) {
    out.Warn("etcd key " + election.Keys().leader, "no node leads cluster " + s.ClusterName());
  }
  checkWritePermission(out, client, election, s);
  const std::string& digestKey = election.Keys().digest;
  const auto digest = client.Range(etcd::OneKey(digestKey));
  if (!digest) {
    out.Fail("etcd key " + digestKey, "cannot be read: " + digest.error().Message());
    return;
  }
  // No digest yet: no leader has published one, and there is nothing to compare with.
  if (digest->kvs.empty()) return;
  if (digest->kvs.front().value != storage::DataDigest(storage::Storage(deps.configFolder))) {
    out.Fail("etcd key " + digestKey,
             "the subscriptions or templates differ from the leader's" +
                 (leader->has_value() ? " (node " + etcd::DecodeLeaderValue((*leader)->value).node + ")" : std::string()) +
                 ": copy them from the leader, or the two nodes text differently");
  }
}

// The outside services, each reached once with what the settings give; nothing is sent. A value
// that is already a finding of the settings (an empty key, a URL that does not parse) is skipped.
void checkOnline(Findings& out, const CheckDeps& deps, const SettingsInspection& inspection) {
  const settings::Settings& s = *inspection.Decoded;
  if (!s.AlertApiKey().empty() && checkUrl(s.AlertApiBaseUrl())) {
    restapi::alertapi::ApiUkraineAlert api(deps.rest, s.AlertApiBaseUrl(), s.AlertApiKey());
    if (const auto status = api.Status(); status.error) {
      out.Fail("alert service", "the status request failed: " + status.error->Message());
    }
  }
  for (const settings::InspectedProvider& provider : inspection.Providers) {
    if (!provider.Provider.SmsApiKey.empty()) checkBalance(out, deps, s, provider);
  }
  if (!s.SmtpHost().empty() && validPort(s.SmtpPort())) {
    if (auto login = deps.smtpLogin(s); !login) {
      out.Fail("SMTP server " + s.SmtpHost() + ":" + std::to_string(s.SmtpPort()),
               "the login failed: " + login.error().Message());
    }
  }
  if (!s.HealthCheckUrl().empty() && checkUrl(s.HealthCheckUrl())) {
    auto request = restapi::NewRequest("GET", s.HealthCheckUrl());
    if (const auto reply = deps.rest.DoRequest(*request); !reply) {
      out.Fail("HEALTH_CHECK_URL", "the request failed: " + reply.error().Message());
    }
  }
  if (s.PairMode()) checkPair(out, deps, s);
}

}  // namespace

std::optional<DataReader> ServiceDataReader(const std::filesystem::path& folder) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* user = nullptr;
  if (::getpwnam_r(kServiceUser, &entry, buffer.data(), buffer.size(), &user) == 0 && user != nullptr) {
    DataReader reader{std::string("user ") + kServiceUser, user->pw_uid, {}};
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
      reader.groups.resize(static_cast<size_t>(count));
      const int had = count;
      if (::getgrouplist(user->pw_name, user->pw_gid, reader.groups.data(), &count) >= 0) break;
      if (count <= had) count = had * 2;
    }
    reader.groups.resize(static_cast<size_t>(std::max(count, 0)));
    if (reader.groups.empty()) reader.groups.push_back(user->pw_gid);
    return reader;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || st.st_gid == 0 || (st.st_mode & S_IXGRP) == 0) return std::nullopt;
  return DataReader{"group " + groupName(st.st_gid), std::nullopt, {st.st_gid}};
}

std::string FindingLine(const CheckFinding& finding) {
  const std::string_view level = finding.Level == Severity::kFailure ? "failure" : "warning";
  return std::string(level) + ": " + ShownLine(finding.Subject, kMaxShownBytes) + ": " +
         ShownLine(finding.Text, kMaxShownBytes);
}

Result<void> Check(const CheckDeps& deps, CheckReach reach) {
  Findings out(deps.console);
  const auto inspection = checkSettingsFile(out, deps.configFolder);
  const std::optional<DataReader> reader = deps.dataReader ? deps.dataReader(deps.configFolder) : std::nullopt;
  checkSubscriptions(out, deps.configFolder, reader);
  checkTemplates(out, deps.configFolder);
  checkLogFile(out, deps.logFile);
  if (inspection && inspection->Decoded) {
    checkEtcdTlsFiles(out, (deps.configFolder / "settings.toml").string(), *inspection->Decoded, reader);
  }
  // A pair keeps no state file: the settings check warns of one.
  if (inspection && inspection->Decoded && !inspection->Decoded->PairMode()) {
    checkStateFile(out, *inspection->Decoded, reader);
  }
  if (reach == CheckReach::kOnline) {
    if (inspection && inspection->Decoded) {
      checkOnline(out, deps, *inspection);
    } else {
      out.Fail("outside services", "not reached: the settings file could not be read");
    }
  }
  if (out.Failures() > 0) return Fail(out.CountsLine());
  deps.console.Line(out.CountsLine());
  return {};
}

}  // namespace kelvaro::cli
