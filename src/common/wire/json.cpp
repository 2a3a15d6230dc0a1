#include "common/wire/json.h"

#include <strings.h>

#include <algorithm>

namespace kelvaro::json {
namespace {

std::string typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

Result<Json> ParseBounded(std::string_view text, std::string_view what, size_t maxBytes, size_t maxDepth) {
  if (text.size() > maxBytes) {
    return Fail(std::string(what) + " of " + std::to_string(text.size()) + " bytes, over the limit of " +
                std::to_string(maxBytes));
  }
  if (NestingDepth(text) > maxDepth) return Fail(std::string(what) + " nested too deep");
  return Parse(text);
}

Result<Json> ParseObject(std::string_view text, std::string_view where) {
  auto document = Parse(text);
  if (!document) return document;
  if (!document->is_null() && !document->is_object()) return std::unexpected(TypeError(*document, "object", where));
  return document;
}

std::string Encode(const OrderedJson& value) {
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  // These characters can only stand inside strings of the dump, so replacing them is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (const auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [name, value] : object.items()) {
    if (name.size() == key.size() && ::strncasecmp(name.data(), key.data(), key.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

Error TypeError(const Json& value, std::string_view expected, std::string_view where) {
  return Error("json: cannot unmarshal " + typeName(value) + " into field \"" + std::string(where) +
               "\" of type " + std::string(expected));
}

Result<bool> ExpectObject(const Json& value, std::string_view where) {
  if (value.is_null()) return false;
  if (!value.is_object()) return std::unexpected(TypeError(value, "object", where));
  return true;
}

Result<void> ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) return std::unexpected(TypeError(*value, "string", key));
  out = value->get<std::string>();
  return {};
}

Result<void> ReadInt64(const Json& object, std::string_view key, int64_t& out) {
  const Json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX)) {
    out = value->get<int64_t>();
    return {};
  }
  return std::unexpected(TypeError(*value, "int64", key));
}

Result<void> ReadUint64(const Json& object, std::string_view key, uint64_t& out) {
  const Json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_unsigned()) {
    out = value->get<uint64_t>();
    return {};
  }
  return std::unexpected(TypeError(*value, "uint64", key));
}

Result<void> ReadDouble(const Json& object, std::string_view key, double& out) {
  const Json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_number()) return std::unexpected(TypeError(*value, "float64", key));
  out = value->get<double>();
  return {};
}

Result<void> ReadStringList(const Json& object, std::string_view key,
                            std::optional<std::vector<std::string>>& out) {
  const Json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) return std::unexpected(TypeError(*value, "[]string", key));
  std::vector<std::string> list;
  for (const Json& element : *value) {
    if (element.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!element.is_string()) return std::unexpected(TypeError(element, "string", key));
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return {};
}

size_t NestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace kelvaro::json
