/*
 * Checks how the remembered alerts are held, turned into JSON text and kept in a file. RegionSet
 * is the ordered set of regions inside an AlertMemory, which EncodeAlertMemory and
 * DecodeAlertMemory carry to text and back, and WriteStateFile and ReadStateFile to disk and back.
 * The decoding tests pin the exact output, the older format that must stay readable, and the
 * reason given for each kind of refused text. The file tests look at the folder as well as the
 * result, because a write goes through a second file next to the target, named by
 * TemporarySibling.
 */
#include "state/alert_memory.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvaro::state {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Gives 2026-12-17T21:53:00Z, the time spelled out in the JSON texts below. It has to stay above
// kMemory, which is initialised from it.
const auto kTime = std::chrono::sys_days(std::chrono::December / 17 / 2026) + 21h + 53min;
// Region 31 is both an alert and pending, so the two lists are shown to be independent. The id
// with Cyrillic letters and a space checks that text beyond ASCII digits survives.
const AlertMemory kMemory{{"31", "1293", "Київ 9"}, {"31", "7"}, kTime};

TEST(RegionSet, KeepsTheOrderOfJoiningAndEachIdOnce) {
  RegionSet set{"31", "7"};
  // A second insert of the same id reports false and leaves the set unchanged.
  EXPECT_FALSE(set.Insert("31"));
  EXPECT_TRUE(set.Insert("1293"));
  EXPECT_TRUE(set.Erase("7"));
  EXPECT_FALSE(set.Erase("7"));
  // An id that left and came back joins at the end: 31, 7, 1293 becomes 31, 1293 and then 31,
  // 1293, 7.
  EXPECT_TRUE(set.Insert("7"));
  EXPECT_EQ((std::vector<std::string>{"31", "1293", "7"}), set.Ids());
  EXPECT_TRUE(set.Contains("1293"));
  // "12" is the start of "1293", so a lookup has to match whole ids.
  EXPECT_FALSE(set.Contains("12"));
  // A copy is a set of its own.
  RegionSet copy = set;
  copy.Erase("31");
  EXPECT_TRUE(set.Contains("31"));
  EXPECT_EQ((std::vector<std::string>{"1293", "7"}), copy.Ids());
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(nullptr, copy.Find("7"));
  EXPECT_EQ("7", copy.Find("7")->Id);
  EXPECT_NE(set, copy);
}

TEST(AlertMemory, WhatIsWrittenReadsBackTheSameAndTheFormatIsStable) {
  // The text is compared byte by byte, with the order of the keys and the newline at the end. A
  // change here changes what is written to disk, and files already written must still be readable.
  const std::string text = EncodeAlertMemory(kMemory);
  EXPECT_EQ(R"({"format":2,"confirmedAt":"2026-12-17T21:53:00Z","alerts":[{"id":"31"},{"id":"1293"},{"id":"Київ 9"}],)"
            R"("pending":[{"id":"31"},{"id":"7"}]})" "\n",
            text);
  EXPECT_EQ(kMemory, DecodeAlertMemory(text));
  // Two empty lists are a valid memory, different from having none at all: both keys must still be
  // there, as the refusal cases further down show.
  const AlertMemory none{{}, {}, kMemory.ConfirmedAt};
  EXPECT_EQ(none, DecodeAlertMemory(EncodeAlertMemory(none)));
  // Written by hand, with other spacing and key order.
  EXPECT_EQ(kMemory, DecodeAlertMemory("{ \"pending\": [{\"id\":\"31\"}, {\"id\":\"7\"}],\n \"alerts\": [{\"id\": \"31\"}, "
                                       "{\"id\":\"1293\"}, {\"id\":\"Київ 9\"}], \"confirmedAt\": \"2026-12-17T21:53:00Z\", "
                                       "\"format\": 2 }"));
  // With the types of each region, in the order of the types whatever the order read; a region
  // without them has them not known.
  AlertMemory typed{{}, {}, kTime};
  // Inserted as chemical, then air, but written as AIR, CHEMICAL. The fixed order makes equal
  // memories give equal text.
  typed.Alerts.Insert({"31", region::AlertTypeSet{region::AlertType::kChemical, region::AlertType::kAir}});
  // Without types the region is written with no "types" key at all. An empty list is not a way to
  // say this, since decoding refuses it.
  typed.Alerts.Insert("1293");
  // kUnnamed is written as "UNKNOWN", which is a known type on its own and not the same as a
  // region whose types are absent.
  typed.Alerts.Insert({"7", region::AlertTypeSet{region::AlertType::kUnnamed}});
  typed.Pending.Insert({"31", region::AlertTypeSet{region::AlertType::kChemical}});
  const std::string typedText = EncodeAlertMemory(typed);
  EXPECT_EQ(R"({"format":2,"confirmedAt":"2026-12-17T21:53:00Z","alerts":[{"id":"31","types":["AIR","CHEMICAL"]},)"
            R"({"id":"1293"},{"id":"7","types":["UNKNOWN"]}],"pending":[{"id":"31","types":["CHEMICAL"]}]})" "\n",
            typedText);
  EXPECT_EQ(typed, DecodeAlertMemory(typedText));
  EXPECT_EQ(typed, DecodeAlertMemory(R"({"format":2,"confirmedAt":"2026-12-17T21:53:00Z","alerts":[{"types":)"
                                     R"(["CHEMICAL","AIR"],"id":"31"},{"id":"1293"},{"id":"7","types":["UNKNOWN"]}],)"
                                     R"("pending":[{"id":"31","types":["CHEMICAL"]}]})"));
  // The format before: its ids are the alerts, none pending.
  EXPECT_EQ((AlertMemory{{"31", "1293"}, {}, kTime}),
            DecodeAlertMemory(R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31","1293"]})"));
}

TEST(AlertMemory, TextThatIsNoMemoryIsRefusedWithTheReason) {
  // Both openings end with a comma and leave the object open, so each case adds just the part
  // under test and the closing brace.
  const std::string v1 = R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z",)";
  const std::string v2 = R"({"format":2,"confirmedAt":"2026-12-17T21:53:00Z",)";
  std::string many;
  // The loop runs up to and including kMaxRemembered, which gives 10001 entries with ids 0 to
  // 10000, one over the limit. The ids differ, so a repeated region cannot be the cause of the
  // refusal.
  for (size_t i = 0; i <= kMaxRemembered; ++i) many += (i == 0 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) + "\"}";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not JSON"},
      {v2 + R"("alerts":[{"id":"31"})", "not JSON"},
      {"\x89PNG\r\n", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "nested too deep"},
      {R"({"confirmedAt":"2026-12-17T21:53:00Z","alerts":[],"pending":[]})", "no \"format\""},
      {R"({"format":3,"confirmedAt":"2026-12-17T21:53:00Z","alerts":[],"pending":[]})", "format 3 is not one this version reads (1 or 2)"},
      {R"({"format":"2","confirmedAt":"2026-12-17T21:53:00Z","alerts":[],"pending":[]})", "format \"2\" is not one"},
      {R"({"format":1.5,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[]})", "format 1.5 is not one"},
      {R"({"format":2,"alerts":[],"pending":[]})", "\"confirmedAt\" is missing"},
      {R"({"format":2,"confirmedAt":1766008380,"alerts":[],"pending":[]})", "\"confirmedAt\" is missing or not a text"},
      {R"({"format":2,"confirmedAt":"2026-12-17 21:53:00","alerts":[],"pending":[]})", "is not a UTC time"},
      {R"({"format":2,"confirmedAt":"2026-02-30T21:53:00Z","alerts":[],"pending":[]})", "is not a valid time"},
      {R"({"format":2,"confirmedAt":"2026-12-17T24:00:00Z","alerts":[],"pending":[]})", "is not a valid time"},
      {R"({"format":2,"confirmedAt":"0000-01-01T00:00:00Z","alerts":[],"pending":[]})", "is not a valid time"},
      // Format 2: lists of objects with their ids, both lists there.
      {v2 + R"("pending":[]})", "\"alerts\" is missing or not a list"},
      {v2 + R"("alerts":[]})", "\"pending\" is missing or not a list"},
      {v2 + R"("alerts":{"31":1},"pending":[]})", "\"alerts\" is missing or not a list"},
      {v2 + R"("alerts":["31"],"pending":[]})", "\"alerts\" item 1 is not an object"},
      {v2 + R"("alerts":[{"id":"31"},{}],"pending":[]})", "\"alerts\" item 2 has no \"id\""},
      {v2 + R"("alerts":[{"id":31}],"pending":[]})", "\"alerts\" item 1 has an \"id\" that is not a text"},
      {v2 + R"("alerts":[{"id":""}],"pending":[]})", "\"alerts\" item 1 has an \"id\" that is empty"},
      {v2 + R"("alerts":[],"pending":[{"id":"3\u00011"}]})", "\"pending\" item 1 has an \"id\" that holds a control character"},
      {v2 + R"("alerts":[],"pending":[{"id":"31","type":["AIR"]}]})", "\"pending\" item 1 has the unknown key \"type\""},
      // Types: a short list of distinct names the service uses, or UNKNOWN.
      {v2 + R"("alerts":[{"id":"31","types":"AIR"}],"pending":[]})", "item 1 has \"types\" that are not a list of 1 to 6"},
      {v2 + R"("alerts":[{"id":"31","types":null}],"pending":[]})", "item 1 has \"types\" that are not a list"},
      {v2 + R"("alerts":[{"id":"31","types":[]}],"pending":[]})", "item 1 has \"types\" that are not a list"},
      {v2 + R"("alerts":[],"pending":[{"id":"31","types":["AIR","AIR","AIR","AIR","AIR","AIR","AIR"]}]})",
       "\"pending\" item 1 has \"types\" that are not a list of 1 to 6 type names"},
      {v2 + R"("alerts":[{"id":"31","types":["AIR","air"]}],"pending":[]})", "item 1 has \"types\" with an unknown type name"},
      {v2 + R"("alerts":[{"id":"31","types":["AIR "]}],"pending":[]})", "with an unknown type name"},
      {v2 + R"("alerts":[{"id":"31","types":[""]}],"pending":[]})", "with an unknown type name"},
      {v2 + R"("alerts":[{"id":"31","types":[1]}],"pending":[]})", "item 1 has \"types\" with a name that is not a text"},
      {v2 + R"("alerts":[{"id":"31","types":[["AIR"]]}],"pending":[]})", "with a name that is not a text"},
      {v2 + R"("alerts":[{"id":"31","types":["CHEMICAL","AIR","CHEMICAL"]}],"pending":[]})",
       "item 1 has \"types\" that repeat CHEMICAL"},
      {v2 + R"("alerts":[{"id":"31"},{"id":"12"},{"id":"31"}],"pending":[]})", "\"alerts\" item 3 repeats region 31"},
      {v2 + R"("alerts":[{"id":")" + std::string(257, '7') + R"("}],"pending":[]})", "\"alerts\" item 1 has an \"id\" that is too long"},
      {v2 + R"("alerts":[)" + many + R"(],"pending":[]})", "\"alerts\" holds 10001 regions, more than 10000"},
      {v2 + R"("alerts":[],"pending":[)" + many + "]}", "\"pending\" holds 10001 regions, more than 10000"},
      // Format 1: a list of ids.
      {v1 + "\"alerts\":[]}", "\"alertRegionIds\" is missing"},
      {v1 + R"("alertRegionIds":["31",31]})", "\"alertRegionIds\" item 2 is not a text"},
      {v1 + R"("alertRegionIds":["31",""]})", "item 2 is empty"},
      {v1 + R"("alertRegionIds":["3\n1"]})", "item 1 holds a control character"},
      {v1 + R"("alertRegionIds":["31","12","31"]})", "item 3 repeats region 31"},
  };
  for (const auto& c : cases) {
    // The cases with 10001 regions would flood the output, so the trace is cut at 200 characters.
    SCOPED_TRACE(c.text.substr(0, 200));
    const auto decoded = DecodeAlertMemory(c.text);
    // Ends the test if a text is accepted, because there would be no error to read in the next
    // line.
    ASSERT_FALSE(decoded);
    EXPECT_NE(std::string::npos, decoded.error().Message().find(c.reason)) << decoded.error().Message();
  }
}

TEST(StateFile, WriteReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  // Differs from kMemory in its alerts, its pending regions and its time, so leftovers of the
  // first write would show in the comparison.
  const AlertMemory later{{"1293"}, {}, kMemory.ConfirmedAt + 5min};
  ASSERT_TRUE(WriteStateFile(path, later));
  EXPECT_EQ(later, ReadStateFile(path));
  EXPECT_FALSE(std::filesystem::exists(TemporarySibling(path)));
  // A temporary left by a write that a crash cut short is simply written over.
  WriteFile(TemporarySibling(path), "{\"format\":1,\"confir");
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  EXPECT_EQ(kMemory, ReadStateFile(path));
  // Counts the entries of the folder: only state.json may be left, which also catches a temporary
  // under some other name.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

TEST(StateFile, AHardLinkAtTheTemporarysNameKeepsItsTargetUntouched) {
  TempDir dir;
  const auto path = dir / "state.json";
  const auto target = dir / "precious";
  WriteFile(target, "not the service's\n");
  // Two names now share one file. Opening the temporary's name and writing into it would overwrite
  // the content of "precious" too, so the write has to remove that name first and create a new
  // file.
  std::filesystem::create_hard_link(target, TemporarySibling(path));
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  EXPECT_EQ("not the service's\n", ReadFile(target));
  // Back from 2 to 1: the extra name is gone. Had the linked file been moved over state.json
  // instead, the count would still be 2.
  EXPECT_EQ(1u, std::filesystem::hard_link_count(target));
  EXPECT_EQ(kMemory, ReadStateFile(path));
}

TEST(StateFile, AWriteThatFailsLeavesTheOldFileAsItWas) {
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  // Keeps the raw bytes, so the check below shows an untouched file and not merely one that
  // decodes to the same memory.
  const std::string before = ReadFile(path);
  // The temporary's name taken by a folder: the write cannot even start.
  std::filesystem::create_directory(TemporarySibling(path));
  // This memory has no alerts and none pending, so any part of it reaching state.json would change
  // the bytes. The error has to name the temporary, the path that is in the way.
  const auto failed = WriteStateFile(path, AlertMemory{{}, {}, kMemory.ConfirmedAt});
  ASSERT_FALSE(failed);
  EXPECT_NE(std::string::npos, failed.error().Message().find(TemporarySibling(path).string())) << failed.error().Message();
  EXPECT_EQ(before, ReadFile(path));

  // A folder that does not exist.
  const auto missing = WriteStateFile(dir / "gone" / "state.json", kMemory);
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string::npos, missing.error().Message().find("No such file or directory")) << missing.error().Message();
}

TEST(StateFile, ReadTellsAFirstStartFromAFileThatIsNoMemory) {
  TempDir dir;
  const auto missing = ReadStateFile(dir / "state.json");
  ASSERT_FALSE(missing);
  // kMissing is kept apart from kUnusable so that a caller can treat a first start as normal and
  // still notice a file it cannot read.
  EXPECT_EQ(ReadProblem::kMissing, missing.error().Problem);
  EXPECT_NE(std::string::npos, missing.error().Reason.Message().find((dir / "state.json").string()));

  // The first 30 characters end inside the time, at "confirmedAt":"202, as if the write had been
  // cut short.
  WriteFile(dir / "cut.json", EncodeAlertMemory(kMemory).substr(0, 30));
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here. Reading it must give an error at once, or the test would hang.
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.json").c_str(), 0600));
  std::filesystem::create_directory(dir / "folder.json");
  // An empty file exists, so it counts as unusable and not as a first start.
  WriteFile(dir / "empty.json", "");
  for (const char* name : {"cut.json", "fifo.json", "folder.json", "empty.json"}) {
    SCOPED_TRACE(name);
    const auto read = ReadStateFile(dir / name);
    ASSERT_FALSE(read);
    EXPECT_EQ(ReadProblem::kUnusable, read.error().Problem);
    // The message has to begin with the path, so the reader of a log sees first which file is
    // meant.
    EXPECT_TRUE(read.error().Reason.Message().starts_with((dir / name).string())) << read.error().Reason.Message();
  }
}

}  // namespace
}  // namespace kelvaro::state
