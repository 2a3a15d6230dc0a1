/*
 * Checks that region records survive decoding and encoding, and that JSON of the wrong type fails
 * with a precise message. Text goes through decode, which parses it and hands the document to
 * DecodeRegion; the first test then sends the result through EncodeRegion and decodes it again. A
 * child list has three states that must stay apart: none, empty and filled.
 */
#include "region/dto_region_json.h"

#include <gtest/gtest.h>

namespace kelvaro::region {
namespace {

// Bad JSON and a wrong shape come back through the same Result, so a caller can tell them apart
// only by the error itself.
Result<DtoRegion> decode(std::string_view text) {
  const auto document = json::Parse(text);
  if (!document) return std::unexpected(document.error());
  return DecodeRegion(*document);
}

TEST(DtoRegionJson, ChildListKeepsNoneApartFromEmptyAndNestsToAnyDepth) {
  struct Case {
    const char* json;
    DtoRegion region;
  };
  const DtoRegion community{"102", "Громада", "Community", std::nullopt};
  // A null document is not an error: it gives a default record. Since std::nullopt and an empty
  // vector are unequal, comparing whole records is enough to catch a mix-up of the two.
  const Case cases[] = {
      {"null", {}},
      {R"({"regionId":"1","regionName":"Вінницька область","regionType":"State"})",
       {"1", "Вінницька область", "State", std::nullopt}},
      {R"({"regionId":"1","regionChildIds":null})", {"1", "", "", std::nullopt}},
      {R"({"regionId":"1","regionChildIds":[]})", {"1", "", "", std::vector<DtoRegion>{}}},
      {R"({"regionId":"9","regionChildIds":[{"regionId":"101","regionChildIds":)"
       R"([{"regionId":"102","regionName":"Громада","regionType":"Community"}]}]})",
       {"9", "", "", std::vector<DtoRegion>{{"101", "", "", std::vector<DtoRegion>{community}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto decoded = decode(c.json);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(c.region, *decoded);
    // What is written back reads as the same record: none stays null, empty stays [].
    const auto again = decode(json::Encode(EncodeRegion(*decoded)));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(c.region, *again);
  }
}

TEST(DtoRegionJson, WrongTypesFailWithTheFieldAndType) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The message names the innermost field at fault, without the path to it: a child that is plain
  // text reports "region", just as a wrong top-level value does.
  const Case cases[] = {
      {"[]", R"(json: cannot unmarshal array into field "region" of type object)"},
      {R"({"regionId":9})", R"(json: cannot unmarshal number into field "regionId" of type string)"},
      {R"({"regionChildIds":{}})", R"(json: cannot unmarshal object into field "regionChildIds" of type []DtoRegion)"},
      {R"({"regionChildIds":[{"regionName":true}]})",
       R"(json: cannot unmarshal bool into field "regionName" of type string)"},
      {R"({"regionChildIds":["101"]})", R"(json: cannot unmarshal string into field "region" of type object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto decoded = decode(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(c.error, decoded.error().Message());
  }
}

}  // namespace
}  // namespace kelvaro::region
