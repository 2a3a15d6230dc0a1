// The readers of etcd's replies and the wire forms they share with the requests, on replies that
// etcd 3.4's gateway gave and on ones it must never be trusted not to give.

#include "etcd/reply.h"

#include <gtest/gtest.h>

#include "common/wire/base64.h"

namespace kelvaro::etcd {
namespace {

// Feeds literal reply bodies to the decoders, with no etcd running, and checks the values or the
// exact error that come out. Good replies are built by wrapping members around one shared header;
// bad ones go through tables of body and expected error. The last two tests cover what requests
// and replies share: base64 for keys and values, and the end key of a prefix range. 64-bit numbers
// stand in the JSON as strings, as the gateway writes them.
constexpr const char* kHeader =
    R"("header":{"cluster_id":"15118495548433857066","member_id":"13668033151171901709","revision":"4","raft_term":"2"})";

// The members follow the header directly, so they must begin with a comma or be empty:
// `,"count":"1"` gives an object of header and count, and "" gives the header alone.
std::string reply(const std::string& members) { return "{" + std::string(kHeader) + members + "}"; }

// The error of a reader's result; none when it read the body.
template <auto decode>
std::optional<EtcdError> failureOf(std::string_view body) {
  // The decoder is a template argument, so each instance has the same signature whatever its
  // decoder returns; that lets one table hold pointers to them all.
  const auto result = decode(body);
  if (result) return std::nullopt;
  return result.error();
}

TEST(EtcdReply, RepliesOfEtcdAreReadWhole) {
  const auto range = DecodeRange(reply(
      R"(,"kvs":[{"key":"L2tlbHZhcm8veA==","create_revision":"2","mod_revision":"3","version":"2","value":"aGVsbG8=","lease":"4111120731277011724"}],"count":"1")"));
  ASSERT_TRUE(range) << range.error().Message();
  // This id is above 9223372036854775807, the largest signed 64-bit value, so it has to be read as
  // unsigned.
  EXPECT_EQ(15118495548433857066u, range->header.clusterId) << "ids use all 64 bits";
  EXPECT_EQ(13668033151171901709u, range->header.memberId);
  EXPECT_EQ(4, range->header.revision);
  EXPECT_EQ(2u, range->header.raftTerm);
  ASSERT_EQ(1u, range->kvs.size());
  // The fields run key, value, create revision, mod revision, version, lease; key and value are
  // already decoded from base64.
  EXPECT_EQ((KeyValue{"/kelvaro/x", "hello", 2, 3, 2, 4111120731277011724}), range->kvs[0]);
  EXPECT_EQ(1, range->count);
  EXPECT_FALSE(range->more);

  // etcd leaves out members at their zero value: no kvs, no count, no value of an empty key.
  const auto empty = DecodeRange(reply(R"(,"kvs":[{"key":"YQ==","create_revision":"5","mod_revision":"5","version":"1"}])"));
  ASSERT_TRUE(empty);
  EXPECT_EQ("", empty->kvs.at(0).value);
  EXPECT_EQ(0, empty->kvs.at(0).lease);

  // Each response is recognised by the name of its single member and kept in the order given. The
  // put and the range hold nothing but a header and still count as responses.
  const auto txn = DecodeTxn(reply(
      R"(,"succeeded":true,"responses":[{"response_delete_range":{"header":{"revision":"4"},"deleted":"1","prev_kvs":[{"key":"YQ==","create_revision":"2","mod_revision":"3","version":"2","value":"Yg=="}]}},{"response_put":{"header":{"revision":"4"}}},{"response_range":{"header":{"revision":"4"}}}])"));
  ASSERT_TRUE(txn) << txn.error().Message();
  EXPECT_TRUE(txn->succeeded);
  ASSERT_EQ(3u, txn->responses.size());
  const auto* deleted = std::get_if<DeleteResult>(&txn->responses[0]);
  ASSERT_NE(nullptr, deleted);
  EXPECT_EQ(1, deleted->deleted);
  EXPECT_EQ("b", deleted->prevKvs.at(0).value);
  EXPECT_TRUE(std::holds_alternative<PutResult>(txn->responses[1]));
  EXPECT_TRUE(std::holds_alternative<RangeResult>(txn->responses[2]));
  const auto failed = DecodeTxn(reply(""));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->succeeded) << "false is left out: a failed transaction is its header alone";

  const auto grant = DecodeLeaseGrant(reply(R"(,"ID":"4111120731277011724","TTL":"2")"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(4111120731277011724, grant->id);
  EXPECT_EQ(std::chrono::seconds(2), grant->ttl);

  // A keep-alive is answered as a stream, so its reply sits inside a "result" object and ends with
  // a newline, which the reader must accept.
  const auto alive = DecodeLeaseKeepAlive("{\"result\":{" + std::string(kHeader) + R"(,"ID":"7","TTL":"2"}})" + "\n");
  ASSERT_TRUE(alive) << alive.error().Message();
  EXPECT_EQ(7, alive->id);
  EXPECT_EQ(std::chrono::seconds(2), alive->ttl);
  // Only here may the TTL be absent, read as zero; a lease grant without one is malformed, as the
  // table of unreadable replies shows.
  const auto gone = DecodeLeaseKeepAlive("{\"result\":{" + std::string(kHeader) + R"(,"ID":"7"}})");
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::chrono::seconds(0), gone->ttl) << "a lease that is gone has no TTL";

  const auto status = DecodeStatus(reply(
      R"(,"version":"3.4.23","dbSize":"20480","leader":"13668033151171901709","raftIndex":"24","raftTerm":"2","raftAppliedIndex":"24","dbSizeInUse":"16384")"));
  ASSERT_TRUE(status);
  EXPECT_EQ("3.4.23", status->version);
  EXPECT_EQ(13668033151171901709u, status->leader);
  EXPECT_EQ(2u, status->raftTerm);
  EXPECT_EQ(24u, status->raftIndex);
  EXPECT_EQ(20480, status->dbSize);

  const auto put = DecodePut(reply(R"(,"prev_kv":{"key":"YQ==","create_revision":"2","mod_revision":"2","version":"1","value":"aGVsbG8="})"));
  // prevKv is optional, so its presence is asserted before it is read.
  ASSERT_TRUE(put && put->prevKv);
  EXPECT_EQ("hello", put->prevKv->value);
  // A failed read falls back to an empty token, which the comparison then reports.
  EXPECT_EQ("pZSBKLXFehNUgrys.23", DecodeAuthenticate(reply(R"(,"token":"pZSBKLXFehNUgrys.23")")).value_or(""));
  EXPECT_EQ(4, DecodeHeaderOnly(reply("")).value_or(Header{}).revision);
}

TEST(EtcdReply, ErrorsKeepEtcdsTextWithAKindToActOn) {
  // One failed reply: the HTTP status and body that go in, the kind and message that must come
  // out.
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string text;
  };
  // Builds the gateway's plain error form, with the same text under "error" and "message".
  const auto error = [](const std::string& message, int code) {
    return R"({"error":")" + message + R"(","message":")" + message + R"(","code":)" + std::to_string(code) + "}";
  };
  // Status and code are not enough to pick the kind. Two rows share status 400 and code 11, yet
  // the compacted revision is kCompacted and the future one kOther; likewise two rows with code 3
  // part into kAuthInvalid and kAuthFailed. A body that holds no error object falls back to the
  // status: 502 and 503 mean kUnavailable, 400 and 404 kOther. A code that is no number makes the
  // reply itself kMalformed, even with a message beside it.
  const Case cases[] = {
      {400, error("etcdserver: mvcc: required revision has been compacted", 11), ErrorKind::kCompacted,
       "etcdserver: mvcc: required revision has been compacted"},
      {404, error("etcdserver: requested lease not found", 5), ErrorKind::kLeaseNotFound,
       "etcdserver: requested lease not found"},
      {401, error("etcdserver: invalid auth token", 16), ErrorKind::kAuthInvalid, "etcdserver: invalid auth token"},
      {400, error("etcdserver: user name is empty", 3), ErrorKind::kAuthInvalid, "etcdserver: user name is empty"},
      {400, error("etcdserver: authentication failed, invalid user ID or password", 3), ErrorKind::kAuthFailed,
       "etcdserver: authentication failed, invalid user ID or password"},
      {503, error("etcdserver: no leader", 14), ErrorKind::kUnavailable, "etcdserver: no leader"},
      {503, error("etcdserver: request timed out", 14), ErrorKind::kUnavailable, "etcdserver: request timed out"},
      {400, error("etcdserver: mvcc: required revision is a future revision", 11), ErrorKind::kOther,
       "etcdserver: mvcc: required revision is a future revision"},
      {412, error("etcdserver: authentication is not enabled", 9), ErrorKind::kOther,
       "etcdserver: authentication is not enabled"},
      // The streaming form that a keep-alive's failure takes.
      {200, R"({"error":{"grpc_code":5,"http_code":404,"message":"etcdserver: requested lease not found","http_status":"Not Found"}})",
       ErrorKind::kLeaseNotFound, "etcdserver: requested lease not found"},
      {400, R"({"error":"only the error","code":2})", ErrorKind::kOther, "only the error"},
      {400, R"({"error":"","code":7})", ErrorKind::kOther, "etcd error without a message (code 7)"},
      {400, R"({"error":"x","code":"seven"})", ErrorKind::kMalformed, "etcd reply: error code: \"seven\" is not a 64-bit integer"},
      {503, "Service Unavailable", ErrorKind::kUnavailable, "etcd replied with HTTP status 503"},
      {502, "", ErrorKind::kUnavailable, "etcd replied with HTTP status 502"},
      {404, "404 page not found\n", ErrorKind::kOther, "etcd replied with HTTP status 404"},
      {400, "[" + std::string(100, '[') + "]", ErrorKind::kOther, "etcd replied with HTTP status 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const EtcdError failure = DecodeFailure(c.status, c.body);
    EXPECT_EQ(c.kind, failure.Kind());
    EXPECT_EQ(c.text, failure.Message());
    // An error in a status 200 reply is the same error.
    if (c.body.starts_with("{\"error\"")) {
      const auto read = DecodeRange(c.body);
      ASSERT_FALSE(read);
      EXPECT_EQ(failure, read.error());
    }
  }
}

TEST(EtcdReply, UnreadableRepliesSayWhatAndWhere) {
  using Decode = std::optional<EtcdError> (*)(std::string_view);
  // Plain function pointers, so that each row of the table can name the reader its body goes to.
  const Decode range = failureOf<DecodeRange>;
  const Decode txn = failureOf<DecodeTxn>;
  const Decode grant = failureOf<DecodeLeaseGrant>;
  const Decode alive = failureOf<DecodeLeaseKeepAlive>;
  const Decode login = failureOf<DecodeAuthenticate>;
  const Decode status = failureOf<DecodeStatus>;
  // A body, the reader it goes to and the start of the message it must give.
  struct Case {
    Decode decode;
    std::string body;
    std::string text;
  };
  // A key as etcd writes it, with `more` members after its name.
  const auto kv = [](const std::string& more) {
    // A complete key on its own; `more` must be empty or begin with a comma.
    return R"({"key":"YQ==","create_revision":"2","mod_revision":"3","version":"1")" + more + "}";
  };
  // Its last brace closes "result", so a row that uses it adds one more to close the whole reply.
  const std::string alive7 = R"(,"ID":"7","TTL":"2"})";
  // The number rows sit on the edges. 9223372036854775808 does not fit in 64 signed bits and is
  // "not a 64-bit integer"; 9223372036854775807 fits but exceeds the limit for revisions, 2^53 or
  // 9007199254740992, and so does 9007199254740993, one past it. Leases have a wider range, up to
  // one below the signed maximum. Paths name the exact place, so kvs[1].key shows that the first
  // key was read. A long offending value is cut: of 100 letters, 36 are quoted.
  const Case cases[] = {
      {range, "", "not JSON: "},
      {range, "{\"kvs\":[]", "not JSON: "},
      {range, "null", "not a JSON object: null"},
      {range, "\"text\"", "not a JSON object: \"text\""},
      {range, std::string(20, '[') + std::string(20, ']'), "nested deeper than 16 levels"},
      // What a true reply always has.
      {range, "{}", "header: none given"},
      {range, R"({"kvs":[]})", "header: none given"},
      {range, R"({"header":{}})", "header.revision: none given"},
      {txn, R"({"succeeded":true})", "header: none given"},
      {alive, "{}", "result: none given"},
      {alive, R"({"result":{}})", "result.header: none given"},
      {alive, R"({"result":{"header":{"revision":"4"},"TTL":"2"}})", "result.ID: none given"},
      {grant, reply(R"(,"TTL":"2")"), "ID: none given"},
      {grant, reply(R"(,"ID":"7")"), "TTL: none given"},
      {grant, reply(R"(,"ID":"7","TTL":"0")"), "TTL: 0 is out of range (1 to 9000000000)"},
      {range, reply(R"(,"kvs":[{"value":"eA==","create_revision":"2","mod_revision":"3","version":"1"}])"), "kvs[0].key: none given"},
      {range, reply(R"(,"kvs":[{"key":"YQ==","mod_revision":"3","version":"1"}])"), "kvs[0].create_revision: none given"},
      {range, reply(R"(,"kvs":[{"key":"YQ==","create_revision":"2","mod_revision":"3"}])"), "kvs[0].version: none given"},
      // Numbers out of range, forged or not.
      {range, R"({"header":[]})", "header: [] is not an object"},
      {range, R"({"header":{"revision":"9223372036854775808"}})", "header.revision: \"9223372036854775808\" is not a 64-bit integer"},
      {range, R"({"header":{"revision":"9223372036854775807"}})", "header.revision: 9223372036854775807 is out of range (1 to 9007199254740992)"},
      {range, R"({"header":{"revision":"9007199254740993"}})", "header.revision: 9007199254740993 is out of range"},
      {range, R"({"header":{"revision":"-1"}})", "header.revision: -1 is out of range"},
      {range, R"({"header":{"revision":"0"}})", "header.revision: 0 is out of range"},
      {range, R"({"header":{"revision":1.5}})", "header.revision: 1.5 is not a 64-bit integer"},
      {range, R"({"header":{"revision":" 1"}})", "header.revision: \" 1\" is not a 64-bit integer"},
      {range, R"({"header":{"revision":""}})", "header.revision: \"\" is not a 64-bit integer"},
      {range, R"({"header":{"revision":"1","member_id":"-1"}})", "header.member_id: \"-1\" is not an unsigned 64-bit integer"},
      {range, R"({"header":{"revision":"1","member_id":"18446744073709551616"}})", "header.member_id: \"18446744073709551616\" is not an unsigned 64-bit integer"},
      {range, R"({"header":{"revision":"1","member_id":true}})", "header.member_id: true is not an unsigned 64-bit integer"},
      {range, reply(R"(,"kvs":[)" + kv(R"(,"lease":"-7")") + "]"), "kvs[0].lease: -7 is out of range (1 to 9223372036854775806)"},
      {range, reply(R"(,"kvs":[)" + kv(R"(,"lease":"9223372036854775807")") + "]"), "kvs[0].lease: 9223372036854775807 is out of range"},
      {range, reply(R"(,"count":"-1")"), "count: -1 is out of range (0 to 9007199254740992)"},
      {grant, reply(R"(,"ID":"-7","TTL":"2")"), "ID: -7 is out of range"},
      {alive, R"({"result":{"header":{"revision":"4"},"ID":"7","TTL":"-2"}})", "result.TTL: -2 is out of range (0 to 9000000000)"},
      {alive, R"({"result":{"header":{"revision":"-4"})" + alive7 + "}", "result.header.revision: -4 is out of range"},
      // Members of the wrong type.
      {range, reply(R"(,"kvs":{})"), "kvs: {} is not an array"},
      {range, reply(R"(,"kvs":[1])"), "kvs[0]: 1 is not an object"},
      {range, reply(R"(,"kvs":[)" + kv("") + R"(,{"key":"YQ"}])"), "kvs[1].key: \"YQ\" is not base64"},
      {range, reply(R"(,"kvs":[{"key":"YR=="}])"), "kvs[0].key: \"YR==\" is not base64"},
      {range, reply(R"(,"kvs":[)" + kv(R"(,"value":7)") + "]"), "kvs[0].value: 7 is not a string"},
      {range, reply(R"(,"kvs":[)" + kv(R"(,"value":")" + std::string(100, 'A') + "=\"") + "]"),
       "kvs[0].value: \"" + std::string(36, 'A') + "... is not base64"},
      {range, reply(R"(,"more":"yes")"), "more: \"yes\" is not a boolean"},
      {txn, reply(R"(,"responses":[{"response_txn":{}}])"), "responses[0]: {\"response_txn\":{}} is no range, put or delete response"},
      {txn, reply(R"(,"responses":[{"response_range":{"count":"-3"}}])"), "responses[0].response_range.count: -3 is out of range"},
      {txn, reply(R"(,"responses":[{"response_range":{"header":{}}}])"), "responses[0].response_range.header.revision: none given"},
      {txn, reply(R"(,"responses":[{"response_put":[]}])"), "responses[0].response_put: [] is not an object"},
      {alive, R"({"result":[]})", "result: [] is not an object"},
      {alive, R"({"result":{"header":{"revision":"4"},"ID":"7","TTL":"x"}})", "result.TTL: \"x\" is not a 64-bit integer"},
      {login, "{}", "token: none given"},
      {status, reply(R"(,"leader":-5)"), "leader: -5 is not an unsigned 64-bit integer"},
  };
  for (const Case& c : cases) {
    // Some bodies are long, so the trace shows only their first 80 characters.
    SCOPED_TRACE(c.body.substr(0, 80));
    const std::optional<EtcdError> failure = c.decode(c.body);
    // An empty optional means that the reader accepted the body; it must be ruled out before the
    // error is looked at.
    ASSERT_TRUE(failure);
    EXPECT_EQ(ErrorKind::kMalformed, failure->Kind());
    // Only the start is compared, so a row may leave out the parser's own wording after "not JSON:
    // " or a range already spelled out in another row.
    EXPECT_TRUE(failure->Message().starts_with("etcd reply: " + c.text)) << failure->Message();
  }
}

TEST(EtcdWire, Base64IsStandardPaddedAndReadOnlyInItsOneForm) {
  std::string all;
  // Every byte value once, so that zero bytes and bytes above 127 are covered too.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19 and on to 249. The
  // small lengths cover each remainder by three, and so each amount of padding.
  for (size_t length = 0; length <= all.size(); length += 1 + length / 8) {
    // Taken from the end, so that short pieces hold the high bytes: length 1 is the byte 0xff.
    const std::string data = all.substr(all.size() - length);
    SCOPED_TRACE(length);
    const std::string encoded = Base64Encode(data);
    EXPECT_EQ(0u, encoded.size() % 4);
    EXPECT_EQ(data, Base64Decode(encoded).value_or("failed"));
  }
  EXPECT_EQ("L2tlbHZhcm8veA==", Base64Encode("/kelvaro/x"));
  // The bits of fb ff split into 62, 63 and 60, which are "+", "/" and "8"; this pins the standard
  // alphabet, and the URL-safe form "-_8=" is refused below.
  EXPECT_EQ("+/8=", Base64Encode("\xfb\xff"));
  // Each data has one accepted text. "YQ==" is "a", while "YR==" differs only in bits that the
  // padding discards, so a lenient reader would give "a" for both; "YWJ=" fails for the same
  // reason. The others lack padding, have too much or have it in the middle, or contain a blank or
  // a line break.
  for (const char* bad : {"YQ", "YQ=", "Y===", "YR==", "YWJ=", "====", "YQ==YQ==", "Y Q==", "YQ==\n", "-_8=", "aGVs\nbG8="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(EtcdWire, APrefixRangeEndsAfterItsLastKey) {
  // A prefix and the first key after all keys that begin with it, which the range itself excludes.
  struct Case {
    std::string prefix;
    std::string end;
  };
  // The last byte is raised by one: "/" is 0x2f, so the end of "/kelvaro/" is "/kelvaro0". A byte
  // 0xff cannot be raised, so it is dropped and the one before it raised: "a\xff" gives "b". When
  // no byte is left, the end is a single zero byte, which etcd takes as no upper bound. That
  // string is built with a count, because a literal "\0" would turn into an empty string.
  const Case cases[] = {
      {"/kelvaro/", "/kelvaro0"},
      {"a", "b"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(c.end, PrefixEnd(c.prefix));
  }
}

}  // namespace
}  // namespace kelvaro::etcd
