#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace kelvaro::test {

// What a fake gateway does with the SMS to one number.
enum class Fate { kDelivered, kUndelivered, kExpired, kRejected, kPending, kRefusedAtSend };

// A TurboSMS or SMSClub gateway on a FakeHttpServer, as far as sending and the status call go: each
// send it takes gets a message id per number, whose status it keeps and tells on the status call in
// the gateway's own form. A number's SMS is delivered unless its fate says otherwise; a number
// refused at send time is named in the send reply (TurboSMS: a failed record of a partly accepted
// send; SMSClub: add_info). It answers the balance with 500. Thread-safe.
class FakeGateway {
 public:
  enum class Kind { kTurboSms, kSmsClub };
  FakeGateway(FakeHttpServer& server, Kind kind);

  void SetFate(const std::string& phone, Fate fate);
  // The status requests that came, and the phones of each send, in order.
  size_t StatusRequests() const;
  std::vector<std::vector<std::string>> Sends() const;
  // The send and status paths.
  std::string SendPath() const;
  std::string StatusPath() const;

 private:
  // What the gateway keeps. The server's handlers share it, so that a request still being answered
  // when the gateway goes away finds it whole.
  class Books {
   public:
    explicit Books(Kind kind) : kind_(kind) {}
    CannedReply Send(const RecordedRequest& request);
    CannedReply Status(const RecordedRequest& request);

    const Kind kind_;
    mutable std::mutex mutex_;
    std::map<std::string, Fate> fates_;                  // guarded by mutex_
    std::map<std::string, std::string> phoneOfMessage_;  // guarded by mutex_
    std::vector<std::vector<std::string>> sends_;        // guarded by mutex_
    size_t statusRequests_ = 0;                          // guarded by mutex_
    size_t nextId_ = 1;                                  // guarded by mutex_
  };

  FakeHttpServer& server_;
  const Kind kind_;
  const std::shared_ptr<Books> books_;
};

}  // namespace kelvaro::test
