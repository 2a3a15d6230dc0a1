/*
 * Plays the gateway's side of two SMS services on a FakeHttpServer, turning posted JSON into
 * replies built from one shared set of books. A send records its phones and files a message id for
 * each number it doesn't refuse; a later status request goes from the id to the phone and from the
 * phone to its fate. Fates are read at both steps, so a refusal must be set before the send, while
 * a delivery outcome can still change after it. Both reply forms are built side by side and kind_
 * picks the one returned.
 */
#include "support/fake_gateways.h"

#include <nlohmann/json.hpp>

namespace kelvaro::test {
namespace {

using Json = nlohmann::ordered_json;

// A refused fate can get here when it was set after the number had been accepted; it then reads as
// "Sent", like a pending one.
std::string turboStatus(Fate fate) {
  switch (fate) {
    case Fate::kDelivered: return "Delivered";
    case Fate::kUndelivered: return "Undelivered";
    case Fate::kExpired: return "Expired";
    case Fate::kRejected: return "Rejected";
    case Fate::kPending:
    case Fate::kRefusedAtSend: break;
  }
  return "Sent";
}

std::string clubStatus(Fate fate) {
  switch (fate) {
    case Fate::kDelivered: return "DELIVRD";
    case Fate::kUndelivered: return "UNDELIV";
    case Fate::kExpired: return "EXPIRED";
    case Fate::kRejected: return "REJECTD";
    case Fate::kPending:
    case Fate::kRefusedAtSend: break;
  }
  return "ENROUTE";
}

// The member `key` of a request body; null when the body is no object or has none.
Json member(const Json& body, const char* key) { return body.is_object() && body.contains(key) ? body.at(key) : Json(); }

// SMSClub writes numbers in the international form.
std::string international(const std::string& phone) { return phone.starts_with("0") ? "38" + phone : phone; }

}  // namespace

FakeGateway::FakeGateway(FakeHttpServer& server, Kind kind)
    : server_(server), kind_(kind), books_(std::make_shared<Books>(kind)) {
  // Routes are keyed by method and path, so a second gateway of the same kind on one server takes
  // over these routes, while one of the other kind can sit beside it.
  server_.Handle("POST", SendPath(), [books = books_](const RecordedRequest& r) { return books->Send(r); });
  server_.Handle("POST", StatusPath(), [books = books_](const RecordedRequest& r) { return books->Status(r); });
  if (kind_ == Kind::kTurboSms) {
    server_.Reply("GET", "/user/balance.json", {200, R"({"response_code":0,"response_result":{"balance":500}})"});
  } else {
    server_.Reply("GET", "/sms/balance", {200, R"({"success_request":{"info":{"money":"500.00","currency":"UAH"}}})"});
  }
}

std::string FakeGateway::SendPath() const { return kind_ == Kind::kTurboSms ? "/message/send.json" : "/sms/send"; }
std::string FakeGateway::StatusPath() const { return kind_ == Kind::kTurboSms ? "/message/status.json" : "/sms/status"; }

// The key must be spelled as the sender writes the phone in its request: fates are looked up
// before international() is applied, so "0501" and "380501" are different numbers here.
void FakeGateway::SetFate(const std::string& phone, Fate fate) {
  const std::scoped_lock lock(books_->mutex_);
  books_->fates_[phone] = fate;
}

size_t FakeGateway::StatusRequests() const {
  const std::scoped_lock lock(books_->mutex_);
  return books_->statusRequests_;
}

std::vector<std::vector<std::string>> FakeGateway::Sends() const {
  const std::scoped_lock lock(books_->mutex_);
  return books_->sends_;
}

CannedReply FakeGateway::Books::Send(const RecordedRequest& request) {
  // Parsing without exceptions turns malformed JSON into a discarded value, which member() maps to
  // null, so it ends in the 400 below and leaves no trace in sends_.
  const Json phones = member(Json::parse(request.body, nullptr, false), kind_ == Kind::kTurboSms ? "recipients" : "phone");
  if (!phones.is_array()) return {400, R"({"error":"no recipients"})"};
  const std::scoped_lock lock(mutex_);
  sends_.emplace_back();
  Json turboResults = Json::array();
  Json clubInfo = Json::object();
  Json clubLeftOut = Json::object();
  bool partly = false;
  for (const Json& element : phones) {
    const std::string phone = element.is_string() ? element.get<std::string>() : "";
    sends_.back().push_back(phone);
    const auto fate = fates_.find(phone);
    if (fate != fates_.end() && fate->second == Fate::kRefusedAtSend) {
      partly = true;
      turboResults.push_back({{"phone", phone}, {"message_id", nullptr}, {"response_code", 406},
                              {"response_status", "NOT_ALLOWED_RECIPIENT_COUNTRY"}});
      clubLeftOut[international(phone)] = "Number is in the stop list";
      continue;
    }
    // The counter runs on across sends and a refused number takes no id: the first two accepted
    // numbers get "f0a1-1" and "f0a1-2" on TurboSMS, "1" and "2" on SMSClub.
    const std::string id = (kind_ == Kind::kTurboSms ? "f0a1-" : "") + std::to_string(nextId_++);
    phoneOfMessage_[id] = phone;
    turboResults.push_back({{"phone", phone}, {"message_id", id}, {"response_code", 0}, {"response_status", "OK"}});
    clubInfo[id] = international(phone);
  }
  if (kind_ == Kind::kTurboSms) {
    const Json reply = {{"response_code", partly ? 802 : 800},
                        {"response_status", partly ? "SUCCESS_MESSAGE_PARTIAL_ACCEPTED" : "SUCCESS_MESSAGE_ACCEPTED"},
                        {"response_result", turboResults}};
    return {200, reply.dump()};
  }
  Json success = {{"info", clubInfo}};
  if (!clubLeftOut.empty()) success["add_info"] = clubLeftOut;
  return {200, Json{{"success_request", success}}.dump()};
}

CannedReply FakeGateway::Books::Status(const RecordedRequest& request) {
  const Json ids = member(Json::parse(request.body, nullptr, false), kind_ == Kind::kTurboSms ? "messages" : "id_sms");
  if (!ids.is_array()) return {400, R"({"error":"no ids"})"};
  const std::scoped_lock lock(mutex_);
  ++statusRequests_;
  Json turboResults = Json::array();
  Json clubInfo = Json::object();
  for (const Json& element : ids) {
    const std::string id = element.is_string() ? element.get<std::string>() : "";
    const auto message = phoneOfMessage_.find(id);
    // An unknown id gets a 404 record of its own in the TurboSMS form, but is just absent from
    // SMSClub's info.
    if (message == phoneOfMessage_.end()) {
      turboResults.push_back({{"message_id", id}, {"response_code", 404}, {"response_status", "MESSAGE_NOT_FOUND"}});
      continue;
    }
    const auto fate = fates_.find(message->second);
    const Fate f = fate != fates_.end() ? fate->second : Fate::kDelivered;
    turboResults.push_back({{"message_id", id}, {"response_code", 0}, {"response_status", "OK"},
                            {"recipient", message->second}, {"status", turboStatus(f)}});
    clubInfo[id] = clubStatus(f);
  }
  if (kind_ == Kind::kTurboSms) {
    return {200, Json{{"response_code", 0}, {"response_status", "OK"}, {"response_result", turboResults}}.dump()};
  }
  return {200, Json{{"success_request", {{"info", clubInfo}}}}.dump()};
}

}  // namespace kelvaro::test
