/*
 * Runs the storage class against real files in a temporary directory, checking both the returned
 * values or error texts and the exact bytes left on disk. Records are written through the save and
 * rewrite calls or placed by hand, then read back. Saving reads the present list before it writes,
 * so many tests first spoil a file and then check that a save fails and leaves it as it was. The
 * last tests cover file mode and group, stale rewrites and several processes saving at once.
 */
#include "storage/storage.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "support/nested_region.h"
#include "support/temp_dir.h"

namespace kelvaro::storage {
namespace {

using region::DtoRegion;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each test gets a fresh fixture, hence its own directory. The directory member is declared before
// the storage because members are initialised in that order and the storage takes its path.
class StorageTest : public ::testing::Test {
 protected:
  std::string file(const char* name) const { return ReadFile(dir_ / name); }

  TempDir dir_;
  Storage storage_{dir_.Path()};
};

// Carries the cases the encoding must handle: a child whose own children are unset, Cyrillic text,
// and the characters <, > and & that are escaped in the file.
Subscription kyivSubscription() {
  DtoRegion bucha{"101", "Бучанський район", "District", std::nullopt};
  DtoRegion kyiv{"9", "Київська область", "State", std::vector<DtoRegion>{bucha}};
  return Subscription{kyiv, std::vector<std::string>{"0501234567", "380671234567"},
                      SmsTemplate{"alarm", "ALERT", "Тривога! <Укриття> & швидко"},
                      SmsTemplate{"clear", "ALERT", "Відбій"}};
}

TEST_F(StorageTest, MissingEmptyAndRecordlessFilesGiveTheirTexts) {
  // Neither file exists yet. A missing subscriptions file gives the same text as an empty one,
  // while templates have a separate text for each case.
  EXPECT_EQ("0 items in storage.data", storage_.ReadSubscriptions().error().Message());
  EXPECT_EQ("sms templates not found", storage_.ReadSmsTemplates().error().Message());
  for (const char* content : {"", "[]", "null", " [ ]\n"}) {
    SCOPED_TRACE(content);
    WriteFile(dir_ / "storage.data", content);
    WriteFile(dir_ / "templates.conf", content);
    EXPECT_EQ("0 items in storage.data", storage_.ReadSubscriptions().error().Message());
    EXPECT_EQ("sms templates storage is empty", storage_.ReadSmsTemplates().error().Message());
  }
}

TEST_F(StorageTest, AllowingNoneTellsAListOfNoneFromAMissingOrCutFile) {
  EXPECT_EQ("0 items in storage.data", storage_.ReadSubscriptionsAllowingNone().error().Message());
  struct Case {
    const char* content;
    bool none;  // read as a list of no subscription rather than failing
  };
  // A file of zero bytes is not a list, so it stays an error, whereas [] and null both decode to a
  // list of none.
  for (const Case c : {Case{"", false}, Case{"[]", true}, Case{"null", true}, Case{" [ ]\n", true}}) {
    SCOPED_TRACE(c.content);
    WriteFile(dir_ / "storage.data", c.content);
    const auto read = storage_.ReadSubscriptionsAllowingNone();
    if (c.none) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_TRUE(read->empty());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ("0 items in storage.data", read.error().Message());
    }
  }
  // Tolerating an empty list does not extend to broken JSON.
  WriteFile(dir_ / "storage.data", "[{]");
  EXPECT_FALSE(storage_.ReadSubscriptionsAllowingNone());
  // A rewrite replaces the whole list and succeeds over the broken content above, unlike a save,
  // which needs the old list to add to.
  ASSERT_TRUE(storage_.RewriteSubscriptions({kyivSubscription()}));
  EXPECT_EQ(std::vector<Subscription>{kyivSubscription()}, storage_.ReadSubscriptionsAllowingNone().value());
}

TEST_F(StorageTest, SaveWritesTheExactCompactEncoding) {
  ASSERT_TRUE(storage_.SaveSubscription(kyivSubscription()));
  EXPECT_EQ(
      R"([{"region":{"regionId":"9","regionName":"Київська область","regionType":"State","regionChildIds":)"
      R"([{"regionId":"101","regionName":"Бучанський район","regionType":"District","regionChildIds":null}]},)"
      R"("phones":["0501234567","380671234567"],)"
      R"("alarm_sms":{"Name":"alarm","Title":"ALERT","Message":"Тривога! \u003cУкриття\u003e \u0026 швидко"},)"
      R"("clear_sms":{"Name":"clear","Title":"ALERT","Message":"Відбій"}}])",
      file("storage.data"));

  // Saved while no templates existed: no phones (null) and a region without children ([]).
  Subscription bare;
  // An empty vector is written as [], while the unset children of the district above became null.
  // The phones are left unset here and so become null too.
  bare.Region = {"1", "Вінницька область", "State", std::vector<DtoRegion>{}};
  ASSERT_TRUE(storage_.SaveSubscription(bare));
  EXPECT_TRUE(file("storage.data").ends_with(
      R"({"region":{"regionId":"1","regionName":"Вінницька область","regionType":"State","regionChildIds":[]},)"
      R"("phones":null,"alarm_sms":{"Name":"","Title":"","Message":""},"clear_sms":{"Name":"","Title":"","Message":""}}])"));

  const auto read = storage_.ReadSubscriptions();
  ASSERT_TRUE(read);
  ASSERT_EQ(2u, read->size());
  EXPECT_EQ(kyivSubscription(), (*read)[0]);
  EXPECT_EQ(bare, (*read)[1]);
}

TEST_F(StorageTest, TextsByTypeAreWrittenAfterTheFourKeysOnlyWhenSetAndReadBack) {
  Subscription s = kyivSubscription();
  // Chemical is listed first here but artillery comes first in the file, because the map is
  // ordered by key.
  s.AlarmSmsByType = {{"CHEMICAL", {"chem", "ALERT", "Хімічна загроза: зачиніть вікна"}}, {"ARTILLERY", {"art", "ALERT", "Обстріл"}}};
  s.ClearSmsByType = {{"CHEMICAL", {"chem-end", "ALERT", "Хімічну загрозу знято"}}};
  ASSERT_TRUE(storage_.RewriteSubscriptions({s}));
  EXPECT_TRUE(file("storage.data").ends_with(
      R"("clear_sms":{"Name":"clear","Title":"ALERT","Message":"Відбій"},)"
      R"("alarm_sms_by_type":{"ARTILLERY":{"Name":"art","Title":"ALERT","Message":"Обстріл"},)"
      R"("CHEMICAL":{"Name":"chem","Title":"ALERT","Message":"Хімічна загроза: зачиніть вікна"}},)"
      R"("clear_sms_by_type":{"CHEMICAL":{"Name":"chem-end","Title":"ALERT","Message":"Хімічну загрозу знято"}}}])"))
      << file("storage.data");
  EXPECT_EQ(std::vector<Subscription>{s}, storage_.ReadSubscriptions().value());

  // Written by hand: null and {} read as none, key and field names in any letter case, unknown
  // members ignored, as everywhere in the file; the next write leaves out what is not set.
  const std::string written = file("storage.data");
  // Cut just before the first optional key, so the text lacks its closing "}]" and each use below
  // appends the rest.
  const std::string plain = written.substr(0, written.find(R"(,"alarm_sms_by_type")"));
  // Mixes a null map, an upper-case key, a lower-case field and an unknown member "x". Fields that
  // are absent, here name and title, read as empty strings.
  WriteFile(dir_ / "storage.data", plain + R"(,"alarm_sms_by_type":null,"CLEAR_SMS_BY_TYPE":{"AIR":{"message":"Відбій повітряної","x":1}}}])");
  const auto handWritten = storage_.ReadSubscriptions();
  ASSERT_TRUE(handWritten) << handWritten.error().Message();
  EXPECT_TRUE(handWritten->front().AlarmSmsByType.empty());
  EXPECT_EQ((std::map<std::string, SmsTemplate>{{"AIR", {"", "", "Відбій повітряної"}}}), handWritten->front().ClearSmsByType);
  WriteFile(dir_ / "storage.data", plain + R"(,"alarm_sms_by_type":{},"clear_sms_by_type":null}])");
  // The argument is read in full before the rewrite starts. An empty map and a null one are both
  // left out, so the result is the plain text closed again.
  ASSERT_TRUE(storage_.RewriteSubscriptions(storage_.ReadSubscriptions().value()));
  EXPECT_EQ(plain + "}]", file("storage.data"));
}

TEST_F(StorageTest, TextsByTypeOfTheWrongShapeAreTheFilesErrorAndTheFileIsKept) {
  struct Case {
    const char* members;
    const char* error;
  };
  // The cases go one level deeper in turn: the map itself, an entry in it, then a field of an
  // entry. The error names the place where decoding stopped, so the last says "Message" and not
  // "AIR".
  const Case cases[] = {
      {R"("alarm_sms_by_type":[])",
       "json: cannot unmarshal array into field \"alarm_sms_by_type\" of type map[string]SmsTemplate"},
      {R"("clear_sms_by_type":"CHEMICAL")",
       "json: cannot unmarshal string into field \"clear_sms_by_type\" of type map[string]SmsTemplate"},
      {R"("alarm_sms_by_type":{"AIR":"go to the shelter"})",
       "json: cannot unmarshal string into field \"SmsTemplate\" of type object"},
      {R"("alarm_sms_by_type":{"AIR":{"Message":5}})", "json: cannot unmarshal number into field \"Message\" of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string content = R"([{"region":{"regionId":"9"},"phones":[],)" + std::string(c.members) + "}]";
    WriteFile(dir_ / "storage.data", content);
    const auto read = storage_.ReadSubscriptions();
    ASSERT_FALSE(read);
    EXPECT_EQ(c.error, read.error().Message());
    // Saving has to decode the existing list before adding to it, so the wrong shape stops it
    // before anything is written.
    EXPECT_FALSE(storage_.SaveSubscription(kyivSubscription()));
    EXPECT_EQ(content, file("storage.data"));
  }
}

TEST_F(StorageTest, TemplatesRoundTripAndAreOneCompactLine) {
  ASSERT_TRUE(storage_.SaveSmsTemplate({"alarm", "ALERT", "a<b>&c"}));
  EXPECT_EQ(R"([{"Name":"alarm","Title":"ALERT","Message":"a\u003cb\u003e\u0026c"}])", file("templates.conf"));
  // The first save created the file; this one appends, so the order of saving is the order read
  // back.
  ASSERT_TRUE(storage_.SaveSmsTemplate({"clear", "ALERT", "Відбій"}));
  const auto read = storage_.ReadSmsTemplates();
  ASSERT_TRUE(read);
  EXPECT_EQ((std::vector<SmsTemplate>{{"alarm", "ALERT", "a<b>&c"}, {"clear", "ALERT", "Відбій"}}), *read);
  EXPECT_TRUE(storage_.TemplateNameExists("alarm"));
  // Template names are compared with letter case, although the keys in the JSON are not.
  EXPECT_FALSE(storage_.TemplateNameExists("Alarm"));
}

TEST_F(StorageTest, HandWrittenFileReadsTolerantlyAndIsRewrittenCompact) {
  // The null element is not skipped: it reads as a template with three empty fields, so positions
  // in the list match the file.
  WriteFile(dir_ / "templates.conf", "[\n  {\"name\": \"alarm\", \"MESSAGE\": \"go\", \"extra\": 1},\n  null\n]\n");
  const auto read = storage_.ReadSmsTemplates();
  ASSERT_TRUE(read);
  EXPECT_EQ((std::vector<SmsTemplate>{{"alarm", "", "go"}, {}}), *read);
  ASSERT_TRUE(storage_.RewriteSmsTemplates({(*read)[0]}));
  EXPECT_EQ(R"([{"Name":"alarm","Title":"","Message":"go"}])", file("templates.conf"));
  // Removing the last template leaves a file holding an empty list, not a missing file.
  ASSERT_TRUE(storage_.RewriteSmsTemplates({}));
  EXPECT_EQ("[]", file("templates.conf"));
}

TEST_F(StorageTest, SaveOverAnUnreadableOrUndecodableFileEndsWithItsErrorAndKeepsTheFile) {
  // In turn a cut list, an object where a list is expected, and a list with a wrongly typed
  // member. The last has one bad member for each file: text as phones for subscriptions, a number
  // as Name for templates.
  const char* broken[] = {"[{\"region\":", "{\"not\":\"a list\"}", "[{\"phones\":\"x\",\"Name\":5}]"};
  for (const char* content : broken) {
    SCOPED_TRACE(content);
    WriteFile(dir_ / "storage.data", content);
    WriteFile(dir_ / "templates.conf", content);
    EXPECT_FALSE(storage_.SaveSubscription(kyivSubscription()));
    EXPECT_FALSE(storage_.SaveSmsTemplate({"n", "t", "m"}));
    EXPECT_EQ(content, file("storage.data"));
    EXPECT_EQ(content, file("templates.conf"));
  }
  std::filesystem::remove(dir_ / "storage.data");
  // A directory under the file's name can't be read as a file, so the save must report the
  // system's own error text rather than treat it as an empty list.
  std::filesystem::create_directory(dir_ / "storage.data");
  const auto save = storage_.SaveSubscription(kyivSubscription());
  ASSERT_FALSE(save);
  EXPECT_NE(std::string::npos, save.error().Message().find("Is a directory"));
}

TEST_F(StorageTest, ARegionTreeDeeperThan64LevelsIsAnErrorAndTheFileIsKept) {
  // The limit is inclusive: 64 levels must be read, written and read again unchanged.
  WriteFile(dir_ / "storage.data", R"([{"region":)" + test::NestedRegionJson(64) + "}]");
  const auto deepest = storage_.ReadSubscriptions();
  ASSERT_TRUE(deepest) << deepest.error().Message();
  ASSERT_TRUE(storage_.RewriteSubscriptions(*deepest));
  EXPECT_EQ(deepest, storage_.ReadSubscriptions());

  // 65 is the first depth refused; 15000 shows that far deeper input ends in the same error.
  for (const int depth : {65, 15000}) {
    SCOPED_TRACE(depth);
    const std::string content = R"([{"region":)" + test::NestedRegionJson(depth) + "}]";
    WriteFile(dir_ / "storage.data", content);
    const auto read = storage_.ReadSubscriptions();
    ASSERT_FALSE(read);
    EXPECT_EQ("region tree nested deeper than 64 levels", read.error().Message());
    EXPECT_FALSE(storage_.SaveSubscription(kyivSubscription()));
    EXPECT_EQ(content, file("storage.data"));
  }
}

TEST_F(StorageTest, WritesKeepTheModeOwnerAndGroupOfTheOldFileAndANewFileGets0644LessUmask) {
  // The umask belongs to the whole process, so the old value is kept and put back after the
  // writes.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(storage_.SaveSmsTemplate({"a", "t", "m"}));
  const auto statOf = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(0, ::stat((dir_ / name).c_str(), &st));
    return st;
  };
  // 0644 without the bits of 077 leaves 0600. The mask 07777 drops the file type bits that stat
  // reports along with the permissions.
  EXPECT_EQ(0600u, statOf("templates.conf").st_mode & 07777);

  // Only root can give a file to another group; otherwise the tests' own group stands in.
  const gid_t group = ::geteuid() == 0 ? 4343 : ::getegid();
  ASSERT_TRUE(storage_.SaveSubscription(kyivSubscription()));
  for (const char* name : {"templates.conf", "storage.data"}) {
    ASSERT_EQ(0, ::chown((dir_ / name).c_str(), ::geteuid(), group));
    // 0640 differs from the 0600 a new file would get under this umask, so a write that lost the
    // old mode would show.
    ASSERT_EQ(0, ::chmod((dir_ / name).c_str(), 0640));
  }
  // The four calls take the different writing paths: save, rewrite if unchanged, and plain
  // rewrite, over both files. Each must carry the mode and group over.
  EXPECT_TRUE(storage_.SaveSmsTemplate({"b", "t", "m"}));
  EXPECT_TRUE(storage_.RewriteSmsTemplatesIfUnchanged(storage_.ReadSmsTemplates().value(), {}));
  EXPECT_TRUE(storage_.SaveSubscription(kyivSubscription()));
  EXPECT_TRUE(storage_.RewriteSubscriptions({}));
  ::umask(old);
  for (const char* name : {"templates.conf", "storage.data"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(0640u, statOf(name).st_mode & 07777);
    EXPECT_EQ(group, statOf(name).st_gid);
  }
  EXPECT_EQ("[]", file("templates.conf"));
}

TEST_F(StorageTest, RewriteIfUnchangedRefusesWhenAnotherCommandChangedTheList) {
  ASSERT_TRUE(storage_.SaveSmsTemplate({"a", "t", "m"}));
  ASSERT_TRUE(storage_.SaveSmsTemplate({"b", "t", "m"}));
  // A copy of the list as a command would have seen it, holding a and b. The next save stands for
  // another command that adds c in between.
  const auto seen = *storage_.ReadSmsTemplates();
  ASSERT_TRUE(storage_.SaveSmsTemplate({"c", "t", "m"}));
  const std::string before = file("templates.conf");
  // The file now holds a, b and c, which differs from the list seen, so nothing may be written.
  // Going ahead would silently drop c.
  const auto refused = storage_.RewriteSmsTemplatesIfUnchanged(seen, {seen[0]});
  ASSERT_FALSE(refused);
  EXPECT_EQ("templates.conf was changed by someone else meanwhile; nothing was removed, try again",
            refused.error().Message());
  EXPECT_EQ(before, file("templates.conf"));

  const auto now = *storage_.ReadSmsTemplates();
  ASSERT_TRUE(storage_.RewriteSmsTemplatesIfUnchanged(now, {now[0]}));
  EXPECT_EQ(R"([{"Name":"a","Title":"t","Message":"m"}])", file("templates.conf"));

  ASSERT_TRUE(storage_.SaveSubscription(kyivSubscription()));
  const auto subs = *storage_.ReadSubscriptions();
  ASSERT_TRUE(storage_.SaveSubscription(kyivSubscription()));
  // The list seen has one record and the file two equal ones, so a duplicate of a known record
  // also counts as a change.
  EXPECT_FALSE(storage_.RewriteSubscriptionsIfUnchanged(subs, {}));
  EXPECT_EQ(2u, storage_.ReadSubscriptions()->size());
}

TEST_F(StorageTest, ConcurrentSavesFromSeveralProcessesLoseNoRecord) {
  constexpr int kProcesses = 4;
  constexpr int kSavesEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    // The child opens its own storage object, so the processes share nothing but the files. It
    // leaves through _exit, which skips destructors and exit handlers copied from the test
    // process, and reports a failed save as status 1.
    if (pid == 0) {
      const Storage storage(dir_.Path());
      for (int i = 0; i < kSavesEach; ++i) {
        if (!storage.SaveSmsTemplate({std::to_string(p) + "-" + std::to_string(i), "t", "m"})) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal did not exit normally and fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto read = storage_.ReadSmsTemplates();
  ASSERT_TRUE(read);
  // Four processes with 15 saves each must leave 60 records. If two read the same list and wrote
  // one after the other, the later write would drop a record and the count would fall short.
  EXPECT_EQ(static_cast<size_t>(kProcesses * kSavesEach), read->size());
}

}  // namespace
}  // namespace kelvaro::storage
