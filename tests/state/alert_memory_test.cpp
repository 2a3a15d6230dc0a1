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

const AlertMemory kMemory{{"31", "1293", "Київ 9"}, std::chrono::sys_days(std::chrono::December / 17 / 2026) + 21h + 53min};

TEST(AlertMemory, WhatIsWrittenReadsBackTheSameAndTheFormatIsStable) {
  const std::string text = EncodeAlertMemory(kMemory);
  EXPECT_EQ(R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31","1293","Київ 9"]})" "\n", text);
  EXPECT_EQ(kMemory, DecodeAlertMemory(text));
  const AlertMemory none{{}, kMemory.ConfirmedAt};
  EXPECT_EQ(none, DecodeAlertMemory(EncodeAlertMemory(none)));
  // Written by hand, with other spacing and key order.
  EXPECT_EQ(none, DecodeAlertMemory("{ \"alertRegionIds\": [],\n \"confirmedAt\": \"2026-12-17T21:53:00Z\", \"format\": 1 }"));
}

TEST(AlertMemory, TextThatIsNoMemoryIsRefusedWithTheReason) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not JSON"},
      {"{\"format\":1,\"confirmedAt\":\"2026-12-17T21:53:00Z\",\"alertRegionIds\":[\"31\"", "not JSON"},
      {"\x89PNG\r\n", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "nested too deep"},
      {R"({"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[]})", "no \"format\""},
      {R"({"format":2,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[]})", "format 2 is not the one"},
      {R"({"format":"1","confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[]})", "format \"1\" is not the one"},
      {R"({"format":1.5,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[]})", "format 1.5 is not the one"},
      {R"({"format":1,"alertRegionIds":[]})", "\"confirmedAt\" is missing"},
      {R"({"format":1,"confirmedAt":1766008380,"alertRegionIds":[]})", "\"confirmedAt\" is missing or not a text"},
      {R"({"format":1,"confirmedAt":"2026-12-17 21:53:00","alertRegionIds":[]})", "is not a UTC time"},
      {R"({"format":1,"confirmedAt":"2026-02-30T21:53:00Z","alertRegionIds":[]})", "is not a valid time"},
      {R"({"format":1,"confirmedAt":"2026-12-17T24:00:00Z","alertRegionIds":[]})", "is not a valid time"},
      {R"({"format":1,"confirmedAt":"0000-01-01T00:00:00Z","alertRegionIds":[]})", "is not a valid time"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z"})", "\"alertRegionIds\" is missing"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":{"31":1}})", "not a list"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31",31]})", "item 2 is not a text"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31",""]})", "item 2 is empty"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["3\n1"]})", "item 1 holds a control character"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["3\u00011"]})", "item 1 holds a control character"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31","12","31"]})", "item 3 repeats region 31"},
      {R"({"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":[")" + std::string(257, '7') + "\"]}",
       "item 1 is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = DecodeAlertMemory(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_NE(std::string::npos, decoded.error().Message().find(c.reason)) << decoded.error().Message();
  }
}

TEST(StateFile, WriteReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  const AlertMemory later{{"1293"}, kMemory.ConfirmedAt + 5min};
  ASSERT_TRUE(WriteStateFile(path, later));
  EXPECT_EQ(later, ReadStateFile(path));
  EXPECT_FALSE(std::filesystem::exists(TemporarySibling(path)));
  // A temporary left by a write that a crash cut short is simply written over.
  WriteFile(TemporarySibling(path), "{\"format\":1,\"confir");
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  EXPECT_EQ(kMemory, ReadStateFile(path));
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()));
}

TEST(StateFile, AHardLinkAtTheTemporarysNameKeepsItsTargetUntouched) {
  TempDir dir;
  const auto path = dir / "state.json";
  const auto target = dir / "precious";
  WriteFile(target, "not the service's\n");
  std::filesystem::create_hard_link(target, TemporarySibling(path));
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  EXPECT_EQ("not the service's\n", ReadFile(target));
  EXPECT_EQ(1u, std::filesystem::hard_link_count(target));
  EXPECT_EQ(kMemory, ReadStateFile(path));
}

TEST(StateFile, AWriteThatFailsLeavesTheOldFileAsItWas) {
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(WriteStateFile(path, kMemory));
  const std::string before = ReadFile(path);
  // The temporary's name taken by a folder: the write cannot even start.
  std::filesystem::create_directory(TemporarySibling(path));
  const auto failed = WriteStateFile(path, AlertMemory{{}, kMemory.ConfirmedAt});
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
  EXPECT_EQ(ReadProblem::kMissing, missing.error().Problem);
  EXPECT_NE(std::string::npos, missing.error().Reason.Message().find((dir / "state.json").string()));

  WriteFile(dir / "cut.json", EncodeAlertMemory(kMemory).substr(0, 30));
  ASSERT_EQ(0, ::mkfifo((dir / "fifo.json").c_str(), 0600));
  std::filesystem::create_directory(dir / "folder.json");
  WriteFile(dir / "empty.json", "");
  for (const char* name : {"cut.json", "fifo.json", "folder.json", "empty.json"}) {
    SCOPED_TRACE(name);
    const auto read = ReadStateFile(dir / name);
    ASSERT_FALSE(read);
    EXPECT_EQ(ReadProblem::kUnusable, read.error().Problem);
    EXPECT_TRUE(read.error().Reason.Message().starts_with((dir / name).string())) << read.error().Reason.Message();
  }
}

}  // namespace
}  // namespace kelvaro::state
