/*
 * Decodes the TurboSMS gateway's JSON replies into plain structs. Each top-level decoder reads
 * response_code and response_status and then response_result, which is a list of records for send
 * and status but an object for the balance. The first error ends the decoding, and nothing partial
 * is returned. Whether a code means success is not judged here: TurboSmsApi does that with the
 * codes it gets.
 */
#include "restapi/smsapi/turbosms/turbo_sms_json.h"

#include "common/wire/json.h"
#include "restapi/smsapi/gateway.h"

namespace kelvaro::restapi::smsapi::turbosms {
namespace {

using json::Json;

// A null element is no error: it gives a record of defaults, with code 0 and no message id, which
// SendSms puts in neither of its lists. Any other value that is not an object fails.
Result<messageResult> decodeMessageResult(const Json& value) {
  messageResult record;
  const auto isObject = json::ExpectObject(value, "response_result");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return record;
  if (auto r = json::ReadString(value, "phone", record.Phone); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "message_id", record.MessageId); !r) return std::unexpected(r.error());
  if (auto r = json::ReadInt64(value, "response_code", record.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "response_status", record.ResponseStatus); !r) return std::unexpected(r.error());
  return record;
}

// Stricter than decodeMessageResult: a null element is an error here too, where the other returns
// an empty record.
Result<statusRecord> decodeStatusRecord(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::TypeError(value, "statusRecord", "response_result"));
  statusRecord record;
  if (auto r = json::ReadString(value, "message_id", record.MessageId); !r) return std::unexpected(r.error());
  if (auto r = json::ReadInt64(value, "response_code", record.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "response_status", record.ResponseStatus); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "recipient", record.Recipient); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(value, "status", record.Status); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace

Result<statusResponse> DecodeStatusResponse(std::string_view body) {
  const auto document = json::ParseBounded(body, "status reply", kMaxStatusReplyBody, kMaxStatusReplyDepth);
  if (!document) return std::unexpected(document.error());
  // A list or a null can be well-formed JSON as well, so the kind is checked before the field
  // reads, which look for members of an object.
  if (!document->is_object()) return std::unexpected(json::TypeError(*document, "statusResponse", "statusResponse"));
  statusResponse reply;
  if (auto r = json::ReadInt64(*document, "response_code", reply.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(*document, "response_status", reply.ResponseStatus); !r) return std::unexpected(r.error());
  // Missing and null both leave the list empty, so a refused reply that has only a code and a text
  // still decodes, and Status can report that text.
  if (const Json* list = json::Find(*document, "response_result"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(json::TypeError(*list, "[]statusRecord", "response_result"));
    for (const Json& element : *list) {
      auto record = decodeStatusRecord(element);
      // One bad record fails the whole reply, and the records already read are dropped with it.
      if (!record) return std::unexpected(record.error());
      reply.ResponseResult.push_back(std::move(*record));
    }
  }
  return reply;
}

// An error from here makes SendSms fail although the HTTP status was 200, so a stricter field read
// would turn more answered requests into failed sends. The SMSClub client differs: it returns an
// empty receipt for a reply it cannot decode.
Result<sendResponse> DecodeSendResponse(std::string_view body) {
  const auto document = json::ParseObject(body, "sendResponse");
  if (!document) return std::unexpected(document.error());
  sendResponse reply;
  if (auto r = json::ReadInt64(*document, "response_code", reply.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(*document, "response_status", reply.ResponseStatus); !r) return std::unexpected(r.error());
  if (const Json* list = json::Find(*document, "response_result"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(json::TypeError(*list, "[]messageResult", "response_result"));
    for (const Json& element : *list) {
      auto record = decodeMessageResult(element);
      if (!record) return std::unexpected(record.error());
      // Records are kept in the reply's order, refused ones included; SendSms sorts them by their
      // codes.
      reply.ResponseResult.push_back(std::move(*record));
    }
  }
  return reply;
}

Result<responseBalance> DecodeBalanceResponse(std::string_view body) {
  const auto document = json::ParseObject(body, "responseBalance");
  if (!document) return std::unexpected(document.error());
  responseBalance reply;
  if (auto r = json::ReadInt64(*document, "response_code", reply.ResponseCode); !r) return std::unexpected(r.error());
  if (auto r = json::ReadString(*document, "response_status", reply.ResponseStatus); !r) return std::unexpected(r.error());
  // Null needs no test of its own, unlike in the list decoders: ExpectObject answers false for it
  // and Balance keeps its 0. A list or a text in this place is an error.
  if (const Json* result = json::Find(*document, "response_result")) {
    const auto resultIsObject = json::ExpectObject(*result, "response_result");
    if (!resultIsObject) return std::unexpected(resultIsObject.error());
    if (*resultIsObject) {
      if (auto r = json::ReadDouble(*result, "balance", reply.Balance); !r) return std::unexpected(r.error());
    }
  }
  return reply;
}

}  // namespace kelvaro::restapi::smsapi::turbosms
