#pragma once

// JSON helpers shared by the .cpp files that encode or decode records. Include only from .cpp files:
// nlohmann types stay out of the packages' public headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kelvaro::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses `text`; the error is the parser's own text.
Result<Json> Parse(std::string_view text);
// Parses `text` as one object, the reply of a peer: null is accepted and reads as an object without
// members (the field readers find nothing in it); any other JSON type is an error naming `where`.
Result<Json> ParseObject(std::string_view text, std::string_view where);
// Parses `text` of outside input only when it is at most `maxBytes` long and nests arrays and objects
// at most `maxDepth` deep; otherwise an error that names `what` ("status reply").
Result<Json> ParseBounded(std::string_view text, std::string_view what, size_t maxBytes, size_t maxDepth);

// Compact encoding as the data files and peers expect it: UTF-8 kept as it is, invalid UTF-8
// replaced by U+FFFD, and <, >, &, U+2028, U+2029 written as \u escapes.
std::string Encode(const OrderedJson& value);

// The member of `object` named `key` exactly, or failing that the first whose name matches without
// regard to ASCII letter case; null when there is none.
const Json* Find(const Json& object, std::string_view key);

// Field readers with the usual decoding rules: a missing key or null leaves `out` as it was; a value
// of another JSON type is an error naming the key.
Result<void> ReadString(const Json& object, std::string_view key, std::string& out);
Result<void> ReadInt64(const Json& object, std::string_view key, int64_t& out);
Result<void> ReadUint64(const Json& object, std::string_view key, uint64_t& out);
Result<void> ReadDouble(const Json& object, std::string_view key, double& out);
Result<void> ReadStringList(const Json& object, std::string_view key,
                            std::optional<std::vector<std::string>>& out);

// The error for a value of the wrong JSON type at `where`.
Error TypeError(const Json& value, std::string_view expected, std::string_view where);

// Requires `value` to be an object (or null, which reads as nothing); `where` names it in the error.
Result<bool> ExpectObject(const Json& value, std::string_view where);

// The deepest nesting of arrays and objects in a JSON text, read without parsing it (brackets inside
// strings not counted), so that a text too deep to decode safely can be refused first.
size_t NestingDepth(std::string_view text);

}  // namespace kelvaro::json
