#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cli_utils/utils.h"
#include "common/process_log.h"
#include "common/text_sink.h"
#include "support/fake_http_server.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "restapi/utils.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace kelvaro::test {

// The alert service's reply to /api/v3/regions that the command tests use: 26 regions in
// Ukrainian, four of them with districts and communities.
inline std::string SampleRegionsJson() {
  return ReadFile(std::filesystem::path(KELVARO_SAMPLE_DATA_DIR) / "regions-sample.json");
}

// `regions` over the sample: ids and names in byte order of the names, districts under their region.
inline constexpr std::string_view kSampleRegionsListing =
    "8\tІвано-Франківська область\n"
    "26\tАвтономна Республіка Крим\n"
    "2\tВолинська область\n"
    "1\tВінницька область\n"
    "3\tДніпропетровська область\n"
    "4\tДонецька область\n"
    "5\tЖитомирська область\n"
    "6\tЗакарпатська область\n"
    "7\tЗапорізька область\n"
    "9\tКиївська область\n"
    "\t101\tБучанський район\n"
    "\t105\tБроварський район\n"
    "\t108\tОбухівський район\n"
    "10\tКіровоградська область\n"
    "11\tЛуганська область\n"
    "12\tЛьвівська область\n"
    "\t111\tЛьвівський район\n"
    "\t114\tДрогобицький район\n"
    "13\tМиколаївська область\n"
    "14\tОдеська область\n"
    "\t117\tОдеський район\n"
    "\t120\tІзмаїльський район\n"
    "15\tПолтавська область\n"
    "16\tРівненська область\n"
    "17\tСумська область\n"
    "18\tТернопільська область\n"
    "19\tХарківська область\n"
    "\t122\tХарківський район\n"
    "\t125\tЧугуївський район\n"
    "\t127\tІзюмський район\n"
    "20\tХерсонська область\n"
    "21\tХмельницька область\n"
    "22\tЧеркаська область\n"
    "23\tЧернівецька область\n"
    "24\tЧернігівська область\n"
    "25\tм. Київ\n";

// The numbered region choice of `monitor add` over the sample, with its prompt.
inline constexpr std::string_view kSampleRegionChoice =
    "00   Івано-Франківська область\n"
    "01   Автономна Республіка Крим\n"
    "02   Волинська область\n"
    "03   Вінницька область\n"
    "04   Дніпропетровська область\n"
    "05   Донецька область\n"
    "06   Житомирська область\n"
    "07   Закарпатська область\n"
    "08   Запорізька область\n"
    "09   Київська область\n"
    "10   Кіровоградська область\n"
    "11   Луганська область\n"
    "12   Львівська область\n"
    "13   Миколаївська область\n"
    "14   Одеська область\n"
    "15   Полтавська область\n"
    "16   Рівненська область\n"
    "17   Сумська область\n"
    "18   Тернопільська область\n"
    "19   Харківська область\n"
    "20   Херсонська область\n"
    "21   Хмельницька область\n"
    "22   Черкаська область\n"
    "23   Чернівецька область\n"
    "24   Чернігівська область\n"
    "25   м. Київ\n"
    "Choose region to observe for:\n";

// Two templates as templates.conf holds them.
inline constexpr std::string_view kTwoTemplates =
    R"([{"Name":"alarm","Title":"ALERT","Message":"Тривога"},{"Name":"clear","Title":"ALERT","Message":"Відбій"}])";

// One subscription as storage.data holds it: Kyiv oblast (9), one phone, the two templates above.
inline constexpr std::string_view kKyivSubscription =
    R"([{"region":{"regionId":"9","regionName":"Київська область","regionType":"State","regionChildIds":[]},)"
    R"("phones":["0501234567"],"alarm_sms":{"Name":"alarm","Title":"ALERT","Message":"Тривога"},)"
    R"("clear_sms":{"Name":"clear","Title":"ALERT","Message":"Відбій"}}])";

// What the interactive commands use, over string streams: a sandbox configuration folder and a
// fake alert service that answers with the sample regions.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() { alerts_.Reply("GET", "/api/v3/regions", {200, SampleRegionsJson()}); }

  // What the operator types (the input ends after it).
  void Input(std::string text) {
    in_.str(std::move(text));
    in_.clear();
  }
  // Console text, and the process log without its time prefixes.
  std::string Err() const { return err_.str(); }
  std::string LogText() const { return StripLogPrefixes(log_.str()); }
  std::filesystem::path Path(std::string_view name) const { return dir_ / name; }
  // The file's bytes, or "<none>" when it does not exist.
  std::string Content(std::string_view name) const {
    return std::filesystem::exists(Path(name)) ? ReadFile(Path(name)) : "<none>";
  }

  TempDir dir_;
  storage::Storage storage_{dir_.Path()};
  std::ostringstream err_, log_;
  std::istringstream in_;
  StreamSink errSink_{err_}, logSink_{log_};
  ProcessLog processLog_{logSink_};
  cli_utils::Console console_{errSink_, processLog_, in_};
  FakeHttpServer alerts_;
  restapi::RestClient rest_{processLog_};
  restapi::alertapi::ApiUkraineAlert alertApi_{rest_, alerts_.BaseUrl(), "alert-key"};
};

}  // namespace kelvaro::test
