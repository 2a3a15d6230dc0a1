#include "common/wire/json.h"

#include <gtest/gtest.h>

namespace kelvaro::json {
namespace {

TEST(JsonEncode, EscapesHtmlAndLineSeparatorsKeepsUtf8AndReplacesInvalidBytes) {
  OrderedJson value = OrderedJson::object();
  value["b"] = "<a & b>";
  value["a"] = "Київ \xE2\x80\xA8 \xE2\x80\xA9";
  value["c"] = std::string("ok\xFFok");
  value["d"] = OrderedJson::array();
  value["e"] = nullptr;
  EXPECT_EQ(R"({"b":"\u003ca \u0026 b\u003e","a":"Київ \u2028 \u2029","c":"ok)"
            "\xEF\xBF\xBD"
            R"(ok","d":[],"e":null})",
            Encode(value));
}

TEST(JsonFind, PrefersExactKeyThenIgnoresCase) {
  const Json object = Json::parse(R"({"name":"lower","NAME":"upper","Other":1})");
  ASSERT_NE(nullptr, Find(object, "NAME"));
  EXPECT_EQ("upper", Find(object, "NAME")->get<std::string>());
  EXPECT_EQ(1, Find(object, "other")->get<int>());
  EXPECT_EQ(nullptr, Find(object, "missing"));
}

TEST(JsonRead, WrongTypeIsAnErrorAndMissingOrNullLeavesTheField) {
  const Json object = Json::parse(R"({"s":5,"n":null,"i":"7","u":-1})");
  std::string s = "kept";
  EXPECT_FALSE(ReadString(object, "s", s));
  EXPECT_TRUE(ReadString(object, "n", s));
  EXPECT_TRUE(ReadString(object, "missing", s));
  EXPECT_EQ("kept", s);
  int64_t i = 0;
  EXPECT_FALSE(ReadInt64(object, "i", i));
  uint64_t u = 0;
  EXPECT_FALSE(ReadUint64(object, "u", u));
}

TEST(JsonNestingDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 1},
      {R"([{"a":[1,{"b":{}}]}])", 5},
      {R"(["[[[", "{{"])", 1},
      {R"({"a\"[[": "\\", "b": [[]]})", 3},  // an escaped quote does not end the string
      {"]]]}[", 1},                          // stray closers do not go below the top
      {std::string(1000, '['), 1000},        // unclosed, as a truncated file ends
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(depth, NestingDepth(text)) << text.substr(0, 40);
}

}  // namespace
}  // namespace kelvaro::json
