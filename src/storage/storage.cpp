#include "storage/storage.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "common/files.h"
#include "common/json.h"
#include "region/dto_region_json.h"

namespace kelvaro::storage {
namespace {

using json::Json;
using json::OrderedJson;
using region::DecodeRegion;
using region::EncodeRegion;

// Why a list could not be read: the file is missing, holds no record, or something else failed.
enum class Problem { kMissing, kNoRecords, kOther };
struct ReadFailure {
  Problem problem;
  Error error;
};

template <class T>
using Decoder = std::function<Result<T>(const Json&)>;

template <class T>
std::expected<std::vector<T>, ReadFailure> readList(const std::filesystem::path& path, const Decoder<T>& decode) {
  int err = 0;
  const auto content = files::ReadWholeFile(path, &err);
  if (!content) return std::unexpected(ReadFailure{err == ENOENT ? Problem::kMissing : Problem::kOther, content.error()});
  if (content->empty()) return std::unexpected(ReadFailure{Problem::kNoRecords, Error("")});
  const auto document = json::Parse(*content);
  if (!document) return std::unexpected(ReadFailure{Problem::kOther, document.error()});
  if (!document->is_null() && !document->is_array()) {
    return std::unexpected(ReadFailure{Problem::kOther, json::TypeError(*document, "array", path.filename().string())});
  }
  std::vector<T> list;
  if (document->is_array()) {
    for (const Json& element : *document) {
      auto record = decode(element);
      if (!record) return std::unexpected(ReadFailure{Problem::kOther, record.error()});
      list.push_back(std::move(*record));
    }
  }
  if (list.empty()) return std::unexpected(ReadFailure{Problem::kNoRecords, Error("")});
  return list;
}

// The list that a save appends to: empty for a missing file or one without records.
template <class T>
Result<std::vector<T>> readForSave(const std::filesystem::path& path, const Decoder<T>& decode) {
  auto list = readList(path, decode);
  if (list) return std::move(*list);
  if (list.error().problem == Problem::kOther) return std::unexpected(list.error().error);
  return std::vector<T>{};
}

Result<SmsTemplate> decodeTemplate(const Json& value) {
  SmsTemplate t;
  const auto isObject = json::ExpectObject(value, "SmsTemplate");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return t;
  if (auto r = json::ReadString(value, "Name", t.Name); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "Title", t.Title); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "Message", t.Message); !r) return std::unexpected(r.error());
  return t;
}

OrderedJson encodeTemplate(const SmsTemplate& t) {
  OrderedJson out = OrderedJson::object();
  out["Name"] = t.Name;
  out["Title"] = t.Title;
  out["Message"] = t.Message;
  return out;
}

Result<Subscription> decodeSubscription(const Json& value) {
  Subscription s;
  const auto isObject = json::ExpectObject(value, "Subscription");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return s;
  if (const Json* region = json::Find(value, "region")) {
    auto decoded = DecodeRegion(*region);
    if (!decoded) return std::unexpected(decoded.error());
    s.Region = std::move(*decoded);
  }
  if (auto r = json::ReadStringList(value, "phones", s.Phones); !r) return std::unexpected(r.error());
  for (const auto& [key, target] : {std::pair{"alarm_sms", &s.AlarmSms}, std::pair{"clear_sms", &s.ClearSms}}) {
    if (const Json* t = json::Find(value, key)) {
      auto decoded = decodeTemplate(*t);
      if (!decoded) return std::unexpected(decoded.error());
      *target = std::move(*decoded);
    }
  }
  return s;
}

OrderedJson encodeSubscription(const Subscription& s) {
  OrderedJson out = OrderedJson::object();
  out["region"] = EncodeRegion(s.Region);
  out["phones"] = s.Phones ? OrderedJson(*s.Phones) : OrderedJson(nullptr);
  out["alarm_sms"] = encodeTemplate(s.AlarmSms);
  out["clear_sms"] = encodeTemplate(s.ClearSms);
  return out;
}

const Decoder<Subscription> kSubscriptionDecoder = decodeSubscription;
const Decoder<SmsTemplate> kTemplateDecoder = decodeTemplate;

// The read-modify-write steps of one data file, each under the exclusive lock of the folder.
template <class T>
struct ListFile {
  std::filesystem::path path;
  std::filesystem::path lockPath;
  const Decoder<T>& decode;
  std::string (*encode)(const std::vector<T>&);

  Result<void> append(const T& record) const {
    const auto lock = files::FileLock::Acquire(lockPath);
    if (!lock) return std::unexpected(lock.error());
    auto list = readForSave(path, decode);
    if (!list) return std::unexpected(list.error());
    list->push_back(record);
    return files::ReplaceFile(path, encode(*list));
  }

  Result<void> rewrite(const std::vector<T>& list) const {
    const auto lock = files::FileLock::Acquire(lockPath);
    if (!lock) return std::unexpected(lock.error());
    return files::ReplaceFile(path, encode(list));
  }

  // Compares what the file decodes to, so that a hand-written file (spaces, other key case) that
  // holds the same records counts as unchanged.
  Result<void> rewriteIfUnchanged(const std::vector<T>& seen, const std::vector<T>& updated) const {
    const auto lock = files::FileLock::Acquire(lockPath);
    if (!lock) return std::unexpected(lock.error());
    auto current = readForSave(path, decode);
    if (!current) return std::unexpected(current.error());
    if (*current != seen) {
      return Fail(path.filename().string() + " was changed by someone else meanwhile; nothing was removed, try again");
    }
    return files::ReplaceFile(path, encode(updated));
  }
};

}  // namespace

std::string EncodeSubscriptions(const std::vector<Subscription>& subscriptions) {
  OrderedJson list = OrderedJson::array();
  for (const Subscription& s : subscriptions) list.push_back(encodeSubscription(s));
  return json::Encode(list);
}

std::string EncodeSmsTemplates(const std::vector<SmsTemplate>& templates) {
  OrderedJson list = OrderedJson::array();
  for (const SmsTemplate& t : templates) list.push_back(encodeTemplate(t));
  return json::Encode(list);
}

Result<std::vector<Subscription>> Storage::ReadSubscriptions() const {
  auto list = readList(SubscriptionsPath(), kSubscriptionDecoder);
  if (list) return std::move(*list);
  if (list.error().problem == Problem::kOther) return std::unexpected(list.error().error);
  return Fail("0 items in storage.data");
}

Result<void> Storage::SaveSubscription(const Subscription& subscription) const {
  return ListFile<Subscription>{SubscriptionsPath(), lockPath(), kSubscriptionDecoder, EncodeSubscriptions}.append(
      subscription);
}

Result<void> Storage::RewriteSubscriptions(const std::vector<Subscription>& subscriptions) const {
  return ListFile<Subscription>{SubscriptionsPath(), lockPath(), kSubscriptionDecoder, EncodeSubscriptions}.rewrite(
      subscriptions);
}

Result<void> Storage::RewriteSubscriptionsIfUnchanged(const std::vector<Subscription>& seen,
                                                      const std::vector<Subscription>& updated) const {
  return ListFile<Subscription>{SubscriptionsPath(), lockPath(), kSubscriptionDecoder, EncodeSubscriptions}
      .rewriteIfUnchanged(seen, updated);
}

Result<std::vector<SmsTemplate>> Storage::ReadSmsTemplates() const {
  auto list = readList(smsTemplatePath(), kTemplateDecoder);
  if (list) return std::move(*list);
  switch (list.error().problem) {
    case Problem::kMissing: return Fail("sms templates not found");
    case Problem::kNoRecords: return Fail("sms templates storage is empty");
    case Problem::kOther: break;
  }
  return std::unexpected(list.error().error);
}

Result<void> Storage::SaveSmsTemplate(const SmsTemplate& smsTemplate) const {
  return ListFile<SmsTemplate>{smsTemplatePath(), lockPath(), kTemplateDecoder, EncodeSmsTemplates}.append(smsTemplate);
}

Result<void> Storage::RewriteSmsTemplates(const std::vector<SmsTemplate>& templates) const {
  return ListFile<SmsTemplate>{smsTemplatePath(), lockPath(), kTemplateDecoder, EncodeSmsTemplates}.rewrite(templates);
}

Result<void> Storage::RewriteSmsTemplatesIfUnchanged(const std::vector<SmsTemplate>& seen,
                                                     const std::vector<SmsTemplate>& updated) const {
  return ListFile<SmsTemplate>{smsTemplatePath(), lockPath(), kTemplateDecoder, EncodeSmsTemplates}
      .rewriteIfUnchanged(seen, updated);
}

bool Storage::TemplateNameExists(const std::string& name) const {
  const auto templates = ReadSmsTemplates();
  if (!templates) return false;
  return std::ranges::any_of(*templates, [&](const SmsTemplate& t) { return t.Name == name; });
}

}  // namespace kelvaro::storage
