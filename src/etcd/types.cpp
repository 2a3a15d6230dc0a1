/*
 * Computes the key ranges that requests ask for and fills in the comparisons of a transaction. A
 * prefix query is an ordinary range from the prefix to the first key after all those that start
 * with it. The comparison makers pair each target with the operand it uses, so a caller can't mix
 * them up.
 */
#include "etcd/types.h"

namespace kelvaro::etcd {

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  // A last byte of 0xff can't be raised, so it is dropped and the one before it is tried: "a\xff"
  // ends at "b".
  while (!end.empty()) {
    // Where char is signed, 0xff would compare as -1 and pass this test without the cast.
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // etcd reads a range end of one zero byte as "every key from the start key on".
  return std::string(1, '\0');
}

RangeRequest OneKey(std::string key) { return RangeRequest{.key = std::move(key)}; }

RangeRequest WithPrefix(std::string prefix) {
  // Taken before the empty prefix is replaced: from "\0" the end would be "\x01", which covers
  // only keys that begin with a zero byte.
  std::string end = PrefixEnd(prefix);
  // etcd takes no empty key: every key starts at the least one.
  if (prefix.empty()) prefix.push_back('\0');
  return RangeRequest{.key = std::move(prefix), .rangeEnd = std::move(end)};
}

Compare Compare::CreateRevision(std::string key, Relation relation, int64_t revision) {
  return Compare{.key = std::move(key), .target = Target::kCreateRevision, .relation = relation, .number = revision};
}
Compare Compare::ModRevision(std::string key, Relation relation, int64_t revision) {
  return Compare{.key = std::move(key), .target = Target::kModRevision, .relation = relation, .number = revision};
}
Compare Compare::Version(std::string key, Relation relation, int64_t version) {
  return Compare{.key = std::move(key), .target = Target::kVersion, .relation = relation, .number = version};
}
Compare Compare::Lease(std::string key, Relation relation, int64_t lease) {
  return Compare{.key = std::move(key), .target = Target::kLease, .relation = relation, .number = lease};
}
Compare Compare::Value(std::string key, Relation relation, std::string value) {
  return Compare{.key = std::move(key), .target = Target::kValue, .relation = relation, .value = std::move(value)};
}

}  // namespace kelvaro::etcd
