#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/sms_template.h"
#include "storage/storage_json.h"
#include "storage/subscriptions.h"

namespace kelvaro::storage {

// What reading the subscriptions says when there are none to read.
inline constexpr std::string_view kNoSubscriptionsText = "0 items in storage.data";

// The two data files in the configuration folder: subscriptions in storage.data and SMS templates in
// templates.conf, each one JSON array read and written whole. A rewrite replaces the file atomically,
// and every read-modify-write holds an exclusive lock on a lock file in the folder, so two commands
// at once lose nothing. Creates no folder. Safe to use from several tasks and processes.
class Storage {
 public:
  explicit Storage(std::filesystem::path configFolder) : folder_(std::move(configFolder)) {}

  std::filesystem::path SubscriptionsPath() const { return folder_ / "storage.data"; }
  std::filesystem::path SmsTemplatesPath() const { return folder_ / "templates.conf"; }

  // The subscriptions in file order. Fails with "0 items in storage.data" when the file is missing,
  // empty or holds no record; other read and decoding errors are returned unchanged.
  [[nodiscard]] Result<std::vector<Subscription>> ReadSubscriptions() const;
  // As ReadSubscriptions, but a file that was read and lists no subscription ("[]" or "null": what
  // removing the last one leaves) gives an empty list. A missing or 0-byte file, which a cut write
  // or a lost file leaves, still fails with "0 items in storage.data".
  [[nodiscard]] Result<std::vector<Subscription>> ReadSubscriptionsAllowingNone() const;
  // Appends one subscription. A missing or empty file starts an empty list; a file that cannot be
  // read or decoded is left untouched and its error returned.
  [[nodiscard]] Result<void> SaveSubscription(const Subscription& subscription) const;
  [[nodiscard]] Result<void> RewriteSubscriptions(const std::vector<Subscription>& subscriptions) const;
  // Writes `updated` only if the file still holds exactly `seen`; otherwise fails with "storage.data
  // was changed by someone else meanwhile; <nothingDone>, try again" and writes nothing.
  [[nodiscard]] Result<void> RewriteSubscriptionsIfUnchanged(const std::vector<Subscription>& seen,
                                                             const std::vector<Subscription>& updated,
                                                             std::string_view nothingDone = "nothing was removed") const;

  // The templates in file order. Fails with "sms templates not found" for a missing file and "sms
  // templates storage is empty" for an empty file or list.
  [[nodiscard]] Result<std::vector<SmsTemplate>> ReadSmsTemplates() const;
  [[nodiscard]] Result<void> SaveSmsTemplate(const SmsTemplate& smsTemplate) const;
  // Appends the template unless one with its Name (byte for byte) is stored: the test and the write
  // hold one lock, so of two commands adding one name at once, one fails with "template with the
  // name '<name>' already exists". Otherwise as SaveSmsTemplate.
  [[nodiscard]] Result<void> SaveNewSmsTemplate(const SmsTemplate& smsTemplate) const;
  [[nodiscard]] Result<void> RewriteSmsTemplates(const std::vector<SmsTemplate>& templates) const;
  [[nodiscard]] Result<void> RewriteSmsTemplatesIfUnchanged(const std::vector<SmsTemplate>& seen,
                                                            const std::vector<SmsTemplate>& updated) const;
  // True when a template's Name equals `name` byte for byte; a read error counts as no templates.
  bool TemplateNameExists(const std::string& name) const;

 private:
  std::filesystem::path lockPath() const { return folder_ / ".kelvaro.lock"; }

  const std::filesystem::path folder_;
};

}  // namespace kelvaro::storage
