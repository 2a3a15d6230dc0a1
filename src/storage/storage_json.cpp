/*
 * Turns the text of the two data files into records and back. Decoding parses the text once in
 * decodeList and passes each array element to a record decoder; the first error ends the whole
 * decode and is returned. Encoding builds one JSON array record by record and turns it into text
 * in one go. Decoders and encoders must name the same keys, since a key they do not both name is
 * lost when a list is read and written back.
 */
#include "storage/storage_json.h"

#include "common/wire/json.h"
#include "region/dto_region_json.h"

namespace kelvaro::storage {
namespace {

using json::Json;
using json::OrderedJson;
using region::DecodeRegion;
using region::EncodeRegion;

Result<SmsTemplate> decodeTemplate(const Json& value) {
  SmsTemplate t;
  const auto isObject = json::ExpectObject(value, "SmsTemplate");
  if (!isObject) return std::unexpected(isObject.error());
  // A value that ExpectObject accepts although it is no object gives a template with all three
  // texts empty, not an error.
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

// A type's texts: an object from type names to template objects; null reads as none.
Result<void> readTemplatesByType(const Json& subscription, std::string_view key,
                                 std::map<std::string, SmsTemplate>& out) {
  const Json* value = json::Find(subscription, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object()) return std::unexpected(json::TypeError(*value, "map[string]SmsTemplate", key));
  for (const auto& [type, t] : value->items()) {
    auto decoded = decodeTemplate(t);
    if (!decoded) return std::unexpected(decoded.error());
    // The type name is not checked here, so an unfamiliar one is kept and written back by
    // encodeTemplatesByType.
    out[type] = std::move(*decoded);
  }
  return {};
}

OrderedJson encodeTemplatesByType(const std::map<std::string, SmsTemplate>& templates) {
  OrderedJson out = OrderedJson::object();
  // A std::map is walked in key order, so equal maps are written alike; DataDigest goes by the
  // files' bytes.
  for (const auto& [type, t] : templates) out[type] = encodeTemplate(t);
  return out;
}

Result<Subscription> decodeSubscription(const Json& value) {
  Subscription s;
  const auto isObject = json::ExpectObject(value, "Subscription");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return s;
  // An absent key leaves the default region; a key that is present, even as null, goes to
  // DecodeRegion to judge.
  if (const Json* region = json::Find(value, "region")) {
    auto decoded = region::DecodeRegion(*region);
    if (!decoded) return std::unexpected(decoded.error());
    s.Region = std::move(*decoded);
  }
  if (auto r = json::ReadStringList(value, "phones", s.Phones); !r) return std::unexpected(r.error());
  // Pairs each key with the member it fills, so that both texts share one body; an absent key
  // leaves its text empty.
  for (const auto& [key, target] : {std::pair{"alarm_sms", &s.AlarmSms}, std::pair{"clear_sms", &s.ClearSms}}) {
    if (const Json* t = json::Find(value, key)) {
      auto decoded = decodeTemplate(*t);
      if (!decoded) return std::unexpected(decoded.error());
      *target = std::move(*decoded);
    }
  }
  if (auto r = readTemplatesByType(value, "alarm_sms_by_type", s.AlarmSmsByType); !r) return std::unexpected(r.error());
  if (auto r = readTemplatesByType(value, "clear_sms_by_type", s.ClearSmsByType); !r) return std::unexpected(r.error());
  return s;
}

OrderedJson encodeSubscription(const Subscription& s) {
  OrderedJson out = OrderedJson::object();
  out["region"] = region::EncodeRegion(s.Region);
  // A list that is not set is written as null and one that is set but empty as [], so the two stay
  // apart in the file.
  out["phones"] = s.Phones ? OrderedJson(*s.Phones) : OrderedJson(nullptr);
  out["alarm_sms"] = encodeTemplate(s.AlarmSms);
  out["clear_sms"] = encodeTemplate(s.ClearSms);
  // Written only when set, so that a file without them is written as before.
  if (!s.AlarmSmsByType.empty()) out["alarm_sms_by_type"] = encodeTemplatesByType(s.AlarmSmsByType);
  if (!s.ClearSmsByType.empty()) out["clear_sms_by_type"] = encodeTemplatesByType(s.ClearSmsByType);
  return out;
}

// `fileName` names the file in the error for a document that is not an array.
template <class T>
Result<std::vector<T>> decodeList(std::string_view text, std::string_view fileName,
                                  Result<T> (*decode)(const Json&)) {
  const auto document = json::Parse(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_null() && !document->is_array()) {
    return std::unexpected(json::TypeError(*document, "array", fileName));
  }
  std::vector<T> list;
  if (document->is_array()) {
    for (const Json& element : *document) {
      auto record = decode(element);
      // One undecodable record fails the whole list; if it were skipped, the next save would write
      // the file back without it.
      if (!record) return std::unexpected(record.error());
      list.push_back(std::move(*record));
    }
  }
  return list;
}

}  // namespace

Result<std::vector<Subscription>> DecodeSubscriptions(std::string_view text) {
  return decodeList(text, "storage.data", decodeSubscription);
}

Result<std::vector<SmsTemplate>> DecodeSmsTemplates(std::string_view text) {
  return decodeList(text, "templates.conf", decodeTemplate);
}

std::string EncodeSubscriptions(const std::vector<Subscription>& subscriptions) {
  // Starting from array() makes an empty list come out as "[]", which readList then reports as
  // kNoRecords and not as a 0-byte file.
  OrderedJson list = OrderedJson::array();
  for (const Subscription& s : subscriptions) list.push_back(encodeSubscription(s));
  return json::Encode(list);
}

std::string EncodeSmsTemplates(const std::vector<SmsTemplate>& templates) {
  OrderedJson list = OrderedJson::array();
  for (const SmsTemplate& t : templates) list.push_back(encodeTemplate(t));
  return json::Encode(list);
}

}  // namespace kelvaro::storage
