/*
 * Converts a HealthReport to JSON text and back. The encoder builds the nested arrays and objects
 * first, then places them in one body whose keys keep the order they are written in. The decoder
 * parses the text, insists on a valid status and fills the remaining fields through small typed
 * readers, which tolerate a missing or differently typed value. Both directions spell the JSON
 * keys out separately, so a key renamed on one side alone would silently read back as empty or
 * zero. No state is kept between calls.
 */
#include "metrics/health_report.h"

#include <cmath>

#include "common/wire/json.h"

namespace kelvaro::metrics {
namespace {

using json::Json;
using json::OrderedJson;

// An empty optional becomes an explicit null, so the key stays in the output. Null is neither a
// string nor a number, so the readers turn it back into an empty optional. Both branches name
// OrderedJson because the conditional operator needs a common type.
template <class T>
OrderedJson orNull(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// JSON has no infinity or NaN: such a balance is written as none.
OrderedJson finiteOrNull(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The readers below take what is there and of the expected type, and leave the rest empty.
std::optional<std::string> optionalText(const Json& object, std::string_view key) {
  // Find's result is tested for null before its type is checked, so an absent key and a JSON null
  // both end as nullopt.
  const Json* value = json::Find(object, key);
  return value != nullptr && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// Merges a missing text with an empty one; fields where that difference matters use optionalText
// instead.
std::string text(const Json& object, std::string_view key) { return optionalText(object, key).value_or(""); }

// Integers count as numbers too, so 5 is read as 5.0.
std::optional<double> optionalNumber(const Json& object, std::string_view key) {
  const Json* value = json::Find(object, key);
  return value != nullptr && value->is_number() ? std::optional(value->get<double>()) : std::nullopt;
}

// Accepts JSON integers only: 30 is read as 30, while 30.5, "30" and null give T's zero.
template <class T>
T whole(const Json& object, std::string_view key) {
  const Json* value = json::Find(object, key);
  return value != nullptr && value->is_number_integer() ? value->get<T>() : T{};
}

// A missing key reads as false, and so does a non-boolean such as 1 or "true".
bool flag(const Json& object, std::string_view key) {
  const Json* value = json::Find(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

std::string EncodeHealthReport(const HealthReport& report) {
  // Created as an array rather than left default, so a report without providers shows [] and not
  // null.
  OrderedJson providers = OrderedJson::array();
  for (const HealthReport::Provider& p : report.Providers) {
    // A braced list of pairs that each start with a string becomes a JSON object. "marked" is
    // derived from Mark for the reader's convenience; decoding relies on "mark" alone.
    providers.push_back({{"name", p.Name},
                         {"priority", p.Priority},
                         {"marked", p.Mark.has_value()},
                         {"mark", orNull(p.Mark)},
                         {"balance", finiteOrNull(p.Balance)}});
  }
  OrderedJson regions = OrderedJson::array();
  for (const HealthReport::RegionUnderAlert& r : report.RegionsUnderAlert) {
    regions.push_back({{"id", r.Id}, {"name", r.Name}, {"types", r.Types}});
  }
  // Stays null until a reload is known. Inside the object, "ok" is computed from the absence of an
  // error, so the two can't disagree.
  OrderedJson reload = nullptr;
  if (report.LastReload) {
    reload = {{"time", report.LastReload->Time},
              {"ageSeconds", report.LastReload->AgeSeconds},
              {"ok", !report.LastReload->Error.has_value()},
              {"error", orNull(report.LastReload->Error)}};
  }
  OrderedJson state = nullptr;
  if (report.StateFile) {
    state = {{"file", report.StateFile->File},
             {"remembered", report.StateFile->Remembered},
             {"lastWriteTime", orNull(report.StateFile->LastWriteTime)},
             {"lastWriteAgeSeconds", orNull(report.StateFile->LastWriteAgeSeconds)},
             {"writeError", orNull(report.StateFile->WriteError)}};
  }
  OrderedJson delivery;
  if (report.DeliveryReports) {
    const HealthReport::Delivery& d = *report.DeliveryReports;
    // "followed" is a current count and therefore sits outside "lastHour", which groups the hour's
    // figures. With no SMS the share is none and is written as null.
    delivery = {{"followed", d.Followed},
                {"lastHour",
                 {{"sms", d.Sms},
                  {"delivered", d.Delivered},
                  {"resent", d.Resent},
                  {"deliveredOnSecondTry", d.DeliveredOnSecondTry},
                  {"notReached", d.NotReached},
                  {"deliveredShare", finiteOrNull(d.DeliveredShare)}}}};
  }
  const OrderedJson body = {
      {"status", report.Ok ? "ok" : "failing"},
      {"reasons", report.Reasons},
      {"observer", report.Observer},
      {"observerError", orNull(report.ObserverError)},
      {"lastSuccessfulPollAgeSeconds", orNull(report.LastSuccessfulPollAgeSeconds)},
      {"pollAgeBoundSeconds", report.PollAgeBoundSeconds},
      {"lastStatusError", orNull(report.LastStatusError)},
      {"lastAlertListFetchAgeSeconds", orNull(report.LastAlertListFetchAgeSeconds)},
      {"lastCounterHandled", orNull(report.LastCounterHandled)},
      {"subscriptions", report.Subscriptions},
      {"subscribedRegionsUnderAlert", report.SubscribedRegionsUnderAlert},
      {"regionsUnderAlert", regions},
      {"providers", providers},
      {"smsSendingSuspended", report.SmsSendingSuspended},
      {"smsSendingSuspendedUntil", orNull(report.SmsSendingSuspendedUntil)},
      {"lastReload", reload},
      {"stateFile", state},
      {"role", orNull(report.Role)},
      {"leader", orNull(report.Leader)},
  };
  // Only a service that follows deliveries reports them: without, the report stays as it was.
  if (report.DeliveryReports) {
    // The body is const, so the extra key goes into a copy. An ordered object appends new keys,
    // which puts "deliveryReports" after "leader" and leaves the preceding fields in place.
    OrderedJson withDelivery = body;
    withDelivery["deliveryReports"] = delivery;
    return withDelivery.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<HealthReport> DecodeHealthReport(std::string_view body) {
  const auto parsed = json::Parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  // Valid JSON of another kind, such as [] or 5, parses but has no keys to look up, so it is
  // refused here.
  if (!parsed->is_object()) return Fail("not a JSON object");
  const Json& object = *parsed;
  HealthReport report;
  // The one mandatory field. A missing or non-text status becomes "" and fails the check below,
  // whereas {"status":"ok"} alone decodes to a report with defaults elsewhere.
  const std::string status = text(object, "status");
  if (status != "ok" && status != "failing") return Fail("no \"status\" of \"ok\" or \"failing\"");
  report.Ok = status == "ok";
  if (const Json* reasons = json::Find(object, "reasons"); reasons != nullptr && reasons->is_array()) {
    for (const Json& reason : *reasons) {
      // An element that isn't text is skipped; the others keep their order.
      if (reason.is_string()) report.Reasons.push_back(reason.get<std::string>());
    }
  }
  report.Observer = text(object, "observer");
  report.ObserverError = optionalText(object, "observerError");
  report.LastSuccessfulPollAgeSeconds = optionalNumber(object, "lastSuccessfulPollAgeSeconds");
  report.PollAgeBoundSeconds = whole<int64_t>(object, "pollAgeBoundSeconds");
  report.LastStatusError = optionalText(object, "lastStatusError");
  report.LastAlertListFetchAgeSeconds = optionalNumber(object, "lastAlertListFetchAgeSeconds");
  // Not read with whole(), which would turn a missing counter into 0; here none and 0 stay
  // distinct. A negative number is not unsigned and also leaves the field empty.
  if (const Json* counter = json::Find(object, "lastCounterHandled");
      counter != nullptr && counter->is_number_unsigned()) {
    report.LastCounterHandled = counter->get<uint64_t>();
  }
  report.Subscriptions = whole<uint64_t>(object, "subscriptions");
  report.SubscribedRegionsUnderAlert = whole<uint64_t>(object, "subscribedRegionsUnderAlert");
  if (const Json* regions = json::Find(object, "regionsUnderAlert"); regions != nullptr && regions->is_array()) {
    for (const Json& r : *regions) {
      // Drops only entries that are not objects. An object lacking "id" or "name" is still kept,
      // with empty texts.
      if (!r.is_object()) continue;
      HealthReport::RegionUnderAlert region{text(r, "id"), text(r, "name"), {}};
      if (const Json* types = json::Find(r, "types"); types != nullptr && types->is_array()) {
        for (const Json& type : *types) {
          if (type.is_string()) region.Types.push_back(type.get<std::string>());
        }
      }
      report.RegionsUnderAlert.push_back(std::move(region));
    }
  }
  if (const Json* providers = json::Find(object, "providers"); providers != nullptr && providers->is_array()) {
    for (const Json& p : *providers) {
      if (!p.is_object()) continue;
      // The values follow the member order of Provider, so reordering that struct means reordering
      // them here. The array's order is preserved, since the first provider is the head of the
      // list.
      report.Providers.push_back(
          {text(p, "name"), whole<int64_t>(p, "priority"), optionalText(p, "mark"), optionalNumber(p, "balance")});
    }
  }
  report.SmsSendingSuspended = flag(object, "smsSendingSuspended");
  report.SmsSendingSuspendedUntil = optionalText(object, "smsSendingSuspendedUntil");
  if (const Json* reload = json::Find(object, "lastReload"); reload != nullptr && reload->is_object()) {
    // The object's presence alone sets LastReload, even if its fields are missing; the age then
    // falls back to 0. "ok" is not read, because an empty Error already says the same.
    report.LastReload = HealthReport::Reload{text(*reload, "time"), optionalNumber(*reload, "ageSeconds").value_or(0),
                                             optionalText(*reload, "error")};
  }
  report.Role = optionalText(object, "role");
  report.Leader = optionalText(object, "leader");
  if (const Json* state = json::Find(object, "stateFile"); state != nullptr && state->is_object()) {
    // A null "stateFile" is not an object, so StateFile remains empty, just as it was before
    // encoding.
    report.StateFile = HealthReport::State{text(*state, "file"), whole<uint64_t>(*state, "remembered"),
                                           optionalText(*state, "lastWriteTime"),
                                           optionalNumber(*state, "lastWriteAgeSeconds"), optionalText(*state, "writeError")};
  }
  if (const Json* delivery = json::Find(object, "deliveryReports"); delivery != nullptr && delivery->is_object()) {
    HealthReport::Delivery d;
    d.Followed = whole<uint64_t>(*delivery, "followed");
    // Without a "lastHour" object the hour's counts keep their zeros and the share stays none.
    if (const Json* hour = json::Find(*delivery, "lastHour"); hour != nullptr && hour->is_object()) {
      d.Sms = whole<uint64_t>(*hour, "sms");
      d.Delivered = whole<uint64_t>(*hour, "delivered");
      d.Resent = whole<uint64_t>(*hour, "resent");
      d.DeliveredOnSecondTry = whole<uint64_t>(*hour, "deliveredOnSecondTry");
      d.NotReached = whole<uint64_t>(*hour, "notReached");
      d.DeliveredShare = optionalNumber(*hour, "deliveredShare");
    }
    // Set whenever the "deliveryReports" object exists, so a service that follows deliveries but
    // has counted nothing differs from one with the feature off.
    report.DeliveryReports = d;
  }
  return report;
}

}  // namespace kelvaro::metrics
