// kelvaro_simulator: the outside services of kelvaro, simulated on loopback for a demonstration.
//
// - an air-raid alert service (API v3): a region tree read from a JSON file, and alerts of several
//   types (AIR, ARTILLERY, CHEMICAL; one active alert per type in a region's record) that start and
//   end on a fixed schedule, with the change counter lastActionIndex moving at every change;
// - the TurboSMS and SMSClub gateways (send, balance and the status call of each message id);
//   TurboSMS refuses every second send, so that kelvaro's failover to SMSClub shows; SMSClub
//   (which leads after the first refusal) reports the SMS to numbers beginning 067 undelivered
//   (TurboSMS delivers them), and both gateways report those to numbers beginning 093 rejected, so
//   that the second tries and the notice of numbers not reached show. A status is final some 5 s
//   after the send;
// - a push server (POST /<channel>);
// - an SMTP sink (no TLS, AUTH PLAIN accepted, every message accepted).
//
// Every SMS, push message and e-mail is printed as one line on standard output. SIGTERM (and SIGINT,
// unless it was ignored when the program started) stops it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <microhttpd.h>
#include <nlohmann/json.hpp>

namespace kelvaro::demo {
namespace {

using Json = nlohmann::ordered_json;

std::mutex g_outputMutex;

std::string clockTime(const char* format = "%H:%M:%S", bool utc = false) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (utc) {
    gmtime_r(&now, &parts);
  } else {
    localtime_r(&now, &parts);
  }
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

// One line on standard output: the time, the service in brackets, the text.
void say(std::string_view service, std::string_view text) {
  const std::scoped_lock lock(g_outputMutex);
  std::cout << clockTime() << " [" << service << "] " << text << std::endl;
}

std::string joined(const Json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (!out.empty()) out += ", ";
    out += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return out;
}

std::string randomId() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  const std::scoped_lock lock(mutex);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}

struct Options {
  int alertsPort = 0;
  int turboSmsPort = 0;
  int smsClubPort = 0;
  int pushPort = 0;
  int smtpPort = 0;
  std::string regionsFile = "demo/regions.json";
  int periodSeconds = 10;
};

constexpr std::string_view kUsage =
    "usage: kelvaro_simulator [--alerts-port N] [--turbosms-port N] [--smsclub-port N] [--push-port N]\n"
    "                         [--smtp-port N] [--regions FILE] [--period SECONDS]\n"
    "Ports are on 127.0.0.1; 0 (the default) lets the system choose. The chosen ports are printed.\n";

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  const std::map<std::string_view, int*> ports = {
      {"--alerts-port", &options.alertsPort}, {"--turbosms-port", &options.turboSmsPort},
      {"--smsclub-port", &options.smsClubPort}, {"--push-port", &options.pushPort},
      {"--smtp-port", &options.smtpPort},       {"--period", &options.periodSeconds},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (name == "--regions") {
      options.regionsFile = value;
      continue;
    }
    const auto it = ports.find(name);
    if (it == ports.end()) return std::nullopt;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || number < 0 || number > 65535) return std::nullopt;
    *it->second = static_cast<int>(number);
  }
  if (options.periodSeconds <= 0) return std::nullopt;
  return options;
}

// One request to a simulated service, as its route sees it.
struct Request {
  std::string method;
  std::string path;
  // The path's segments that the route's "{}" placeholders matched, in order.
  std::vector<std::string> params;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  std::string Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

using Handler = std::function<void(const Request&, Response&)>;

// Whether `path` matches `pattern`, where each "{}" segment of the pattern matches one non-empty
// segment of the path; the matched segments go to `params`.
bool matchPath(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  params.clear();
  while (!pattern.empty() && !path.empty()) {
    const size_t patternEnd = pattern.find('/', 1);
    const size_t pathEnd = path.find('/', 1);
    const std::string_view want = pattern.substr(0, patternEnd);
    const std::string_view got = path.substr(0, pathEnd);
    if (want == "/{}") {
      if (got.size() < 2) return false;
      params.emplace_back(got.substr(1));
    } else if (want != got) {
      return false;
    }
    pattern.remove_prefix(want.size());
    path.remove_prefix(got.size());
  }
  return pattern.empty() && path.empty();
}

// A loopback HTTP server with a table of routes (method and path pattern to handler), served by the
// library's own threads.
class HttpService {
 public:
  explicit HttpService(std::string name) : name_(std::move(name)) {}
  ~HttpService() { Stop(); }

  // Adds a route; only before Bind(). `pattern` is a path whose "{}" segments match any one segment.
  void Get(std::string pattern, Handler handler) { routes_.push_back({"GET", std::move(pattern), std::move(handler)}); }
  void Post(std::string pattern, Handler handler) { routes_.push_back({"POST", std::move(pattern), std::move(handler)}); }

  // Listens on 127.0.0.1:`port` (0: any free port) and serves; the port, or -1.
  int Bind(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &HttpService::access, this,
                               MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                               MHD_OPTION_NOTIFY_COMPLETED, &HttpService::completed, nullptr,
                               MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
    if (daemon_ == nullptr) return -1;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info == nullptr ? -1 : info->port;
    return port_;
  }

  void Stop() {
    if (daemon_ == nullptr) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };

  // What one request collects until it is read whole.
  struct Pending {
    std::string body;
  };
  static constexpr size_t kMaxBody = size_t{1} << 20;

  static MHD_Result collectHeader(void* context, MHD_ValueKind, const char* name, const char* value) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static_cast<Request*>(context)->headers[lower] = value == nullptr ? "" : value;
    return MHD_YES;
  }

  static MHD_Result access(void* self, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char* uploadData, size_t* uploadDataSize, void** context) {
    if (*context == nullptr) {
      *context = new Pending;
      return MHD_YES;
    }
    auto* pending = static_cast<Pending*>(*context);
    if (*uploadDataSize != 0) {
      if (pending->body.size() + *uploadDataSize <= kMaxBody) pending->body.append(uploadData, *uploadDataSize);
      *uploadDataSize = 0;
      return MHD_YES;
    }
    Request request;
    request.method = method;
    request.path = url;
    request.body = std::move(pending->body);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &HttpService::collectHeader, &request);
    Response response;
    static_cast<HttpService*>(self)->answer(request, response);
    MHD_Response* reply =
        MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr) return MHD_NO;
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
    MHD_destroy_response(reply);
    return queued;
  }

  static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*context);
    *context = nullptr;
  }

  void answer(Request& request, Response& response) const {
    for (const Route& route : routes_) {
      if (route.method == request.method && matchPath(route.pattern, request.path, request.params)) {
        return route.handler(request, response);
      }
    }
    response.status = 404;
    response.body = Json{{"message", "not found: " + request.path}}.dump();
  }

  std::string name_;
  std::vector<Route> routes_;  // read-only once serving
  MHD_Daemon* daemon_ = nullptr;
  int port_ = -1;
};

void replyJson(Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.body = body.dump();
  res.contentType = "application/json";
}

// Parses a request body as JSON; answers 400 and gives none when it is not.
std::optional<Json> jsonBody(const Request& req, Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    replyJson(res, {{"message", "the body is not JSON"}}, 400);
    return std::nullopt;
  }
  return body;
}

struct RegionInfo {
  std::string id;
  std::string name;
  std::string type;
};

// A region's active alerts: the time each of its alert types started (RFC 3339, UTC).
struct ActiveAlert {
  RegionInfo region;
  std::map<std::string, std::string> since;  // by type: "AIR", "ARTILLERY", "CHEMICAL", ...
};

// One region and one alert type in it.
struct TypedRegion {
  std::string id;
  std::string type;
};

// One change of the schedule: the alerts that start, and those that end.
struct ScheduleStep {
  std::vector<TypedRegion> start;
  std::vector<TypedRegion> end;
};

// Kyiv oblast (subscribed in the demo data, with texts of its own for artillery and chemical
// threats), districts of it, and regions that nobody follows.
const std::vector<ScheduleStep> kSchedule = {
    {{{"9", "AIR"}}, {}},           // Київська область: an air raid
    {{{"9", "CHEMICAL"}}, {}},      // a chemical threat during it, texted with its own instructions
    {{}, {{"9", "CHEMICAL"}}},      // the chemical threat ends while the air raid goes on
    {{}, {{"9", "AIR"}}},
    {{{"101", "ARTILLERY"}}, {}},   // Бучанський район, a district of it: artillery
    {{}, {{"101", "ARTILLERY"}}},
    {{{"12", "AIR"}}, {}},          // Львівська область: nobody follows it
    {{}, {{"12", "AIR"}}},
    {{{"9", "AIR"}, {"105", "AIR"}}, {}},  // Київська область and Броварський район at once
    {{}, {{"105", "AIR"}}},
    {{{"19", "ARTILLERY"}}, {{"9", "AIR"}}},  // Харківська область (nobody follows it) starts as Kyiv oblast ends
    {{}, {{"19", "ARTILLERY"}}},
};

class AlertService {
 public:
  AlertService(Json tree, std::chrono::seconds period) : tree_(std::move(tree)), period_(period) {
    index(tree_.value("states", Json::array()));
  }
  ~AlertService() { Stop(); }

  void Install(HttpService& server) {
    server.Get("/api/v3/regions", [this](const Request&, Response& res) { replyJson(res, tree_); });
    server.Get("/api/v3/alerts/status", [this](const Request&, Response& res) {
      const std::scoped_lock lock(mutex_);
      replyJson(res, {{"lastActionIndex", lastActionIndex_}});
    });
    server.Get("/api/v3/alerts", [this](const Request&, Response& res) {
      const std::scoped_lock lock(mutex_);
      Json list = Json::array();
      for (const auto& [id, alert] : active_) list.push_back(regionAlert(alert.region, &alert));
      replyJson(res, list);
    });
    server.Get("/api/v3/alerts/{}", [this](const Request& req, Response& res) {
      const std::string& id = req.params[0];
      const std::scoped_lock lock(mutex_);
      const auto region = regions_.find(id);
      if (region == regions_.end()) return replyJson(res, Json::array());
      const auto alert = active_.find(id);
      replyJson(res, Json::array({regionAlert(region->second, alert == active_.end() ? nullptr : &alert->second)}));
    });
    server.Get("/health", [](const Request&, Response& res) { replyJson(res, {{"status", "ok"}}); });
  }

  void Run() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (size_t step = 0; !stopping_; step = (step + 1) % kSchedule.size()) {
        if (wake_.wait_for(lock, period_, [this] { return stopping_; })) break;
        apply(kSchedule[step]);
      }
    });
  }

  void Stop() {
    {
      const std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void index(const Json& list) {
    if (!list.is_array()) return;
    for (const Json& region : list) {
      RegionInfo info{region.value("regionId", ""), region.value("regionName", ""), region.value("regionType", "")};
      regions_.emplace(info.id, info);
      index(region.value("regionChildIds", Json::array()));
    }
  }

  // Under mutex_.
  void apply(const ScheduleStep& step) {
    for (const TypedRegion& end : step.end) {
      const auto alert = active_.find(end.id);
      if (alert == active_.end() || alert->second.since.erase(end.type) == 0) continue;
      if (alert->second.since.empty()) active_.erase(alert);
      say("alerts", "alert ended:   " + end.type + " " + regions_[end.id].name + " (" + end.id + ")");
    }
    for (const TypedRegion& start : step.start) {
      const auto region = regions_.find(start.id);
      if (region == regions_.end()) continue;
      ActiveAlert& alert = active_.try_emplace(start.id, ActiveAlert{region->second, {}}).first->second;
      alert.since[start.type] = clockTime("%Y-%m-%dT%H:%M:%SZ", true);
      say("alerts", "alert started: " + start.type + " " + region->second.name + " (" + start.id + ")");
    }
    ++lastActionIndex_;
  }

  // A region's record as the alert service gives it: one active alert per type.
  static Json regionAlert(const RegionInfo& region, const ActiveAlert* alert) {
    Json active = Json::array();
    std::string updated = clockTime("%Y-%m-%dT%H:%M:%SZ", true);
    if (alert) {
      updated.clear();
      for (const auto& [type, since] : alert->since) {
        active.push_back({{"regionId", region.id}, {"regionType", region.type}, {"type", type}, {"lastUpdate", since}});
        updated = std::max(updated, since);
      }
    }
    return {{"regionId", region.id},       {"regionType", region.type}, {"regionName", region.name},
            {"regionEngName", region.name}, {"lastUpdate", updated},     {"activeAlerts", active}};
  }

  const Json tree_;
  const std::chrono::seconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, RegionInfo> regions_;     // read-only after construction
  std::map<std::string, ActiveAlert> active_;     // guarded by mutex_
  unsigned long long lastActionIndex_ = 1000;     // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  std::thread thread_;
};

// What one simulated gateway knows of each message it took: its number, the status it will end
// with, and when it gets there. Thread-safe.
class MessageBook {
 public:
  enum class End { kDelivered, kUndelivered, kRejected };

  // Keeps a new message to `phone` and returns its id.
  std::string Took(const std::string& phone, End end) {
    const std::scoped_lock lock(mutex_);
    std::string id = randomId();
    messages_[id] = {phone, end, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
    return id;
  }
  // The message `id`: its number, and its end once that is reached (none while it is on its way);
  // false for an id this gateway never gave.
  bool Find(const std::string& id, std::string& phone, std::optional<End>& end) {
    const std::scoped_lock lock(mutex_);
    const auto it = messages_.find(id);
    if (it == messages_.end()) return false;
    phone = it->second.phone;
    end.reset();
    if (std::chrono::steady_clock::now() >= it->second.final) end = it->second.end;
    return true;
  }

 private:
  struct Message {
    std::string phone;
    End end;
    std::chrono::steady_clock::time_point final;
  };
  std::mutex mutex_;
  std::map<std::string, Message> messages_;  // guarded by mutex_
};

// The last nine digits of a number: "380671234567" and "0671234567" are one number.
std::string national(const std::string& phone) {
  std::string digits;
  for (const char c : phone) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  return digits.size() > 9 ? digits.substr(digits.size() - 9) : digits;
}

MessageBook::End turboEnd(const std::string& phone) {
  return national(phone).starts_with("93") ? MessageBook::End::kRejected : MessageBook::End::kDelivered;
}

MessageBook::End clubEnd(const std::string& phone) {
  const std::string n = national(phone);
  if (n.starts_with("93")) return MessageBook::End::kRejected;
  if (n.starts_with("67")) return MessageBook::End::kUndelivered;
  return MessageBook::End::kDelivered;
}

void installTurboSms(HttpService& server) {
  static MessageBook book;
  static std::atomic<unsigned> sends{0};
  server.Post("/message/send.json", [](const Request& req, Response& res) {
    const auto body = jsonBody(req, res);
    if (!body) return;
    const Json sms = body->value("sms", Json::object());
    const std::string to = joined(body->value("recipients", Json::array()));
    // Every second send is refused, as when the account has run out of credits.
    if (++sends % 2 == 0) {
      say("turbosms", "REFUSED SMS to " + to + " (NOT_ENOUGH_CREDITS)");
      return replyJson(res, {{"response_code", 205}, {"response_status", "NOT_ENOUGH_CREDITS"}, {"response_result", Json::array()}});
    }
    say("turbosms", "SMS from " + sms.value("sender", "") + " to " + to + ": " + sms.value("text", ""));
    Json results = Json::array();
    for (const Json& phone : body->value("recipients", Json::array())) {
      const std::string number = phone.is_string() ? phone.get<std::string>() : "";
      results.push_back({{"phone", phone}, {"response_code", 0}, {"message_id", book.Took(number, turboEnd(number))},
                         {"response_status", "OK"}});
    }
    replyJson(res, {{"response_code", 800}, {"response_status", "SUCCESS_MESSAGE_ACCEPTED"}, {"response_result", results}});
  });
  // {"messages":[ids]}: a record per id, with its status text.
  server.Post("/message/status.json", [](const Request& req, Response& res) {
    const auto body = jsonBody(req, res);
    if (!body) return;
    Json results = Json::array();
    for (const Json& element : body->value("messages", Json::array())) {
      const std::string id = element.is_string() ? element.get<std::string>() : "";
      std::string phone;
      std::optional<MessageBook::End> end;
      if (!book.Find(id, phone, end)) {
        results.push_back({{"message_id", id}, {"response_code", 404}, {"response_status", "MESSAGE_NOT_FOUND"}});
        continue;
      }
      std::string status = "Sent";
      if (end) status = *end == MessageBook::End::kDelivered ? "Delivered"
                        : *end == MessageBook::End::kUndelivered ? "Undelivered" : "Rejected";
      if (end && *end != MessageBook::End::kDelivered) say("turbosms", "status of the SMS to " + phone + ": " + status);
      results.push_back({{"message_id", id}, {"response_code", 0}, {"response_status", "OK"}, {"recipient", phone},
                         {"status", status}});
    }
    replyJson(res, {{"response_code", 0}, {"response_status", "OK"}, {"response_result", results}});
  });
  server.Get("/user/balance.json", [](const Request&, Response& res) {
    replyJson(res, {{"response_code", 0}, {"response_status", "OK"}, {"response_result", {{"balance", 250.75}}}});
  });
}

void installSmsClub(HttpService& server) {
  static MessageBook book;
  server.Post("/sms/send", [](const Request& req, Response& res) {
    const auto body = jsonBody(req, res);
    if (!body) return;
    say("smsclub", "SMS from " + body->value("src_addr", "") + " to " + joined(body->value("phone", Json::array())) +
                       ": " + body->value("message", ""));
    Json info = Json::object();
    for (const Json& phone : body->value("phone", Json::array())) {
      const std::string number = phone.is_string() ? phone.get<std::string>() : "";
      info[book.Took(number, clubEnd(number))] = phone;
    }
    replyJson(res, {{"success_request", {{"info", info}}}});
  });
  // {"id_sms":[ids]}: success_request.info maps each known id to its status text.
  server.Post("/sms/status", [](const Request& req, Response& res) {
    const auto body = jsonBody(req, res);
    if (!body) return;
    Json info = Json::object();
    for (const Json& element : body->value("id_sms", Json::array())) {
      const std::string id = element.is_string() ? element.get<std::string>() : "";
      std::string phone;
      std::optional<MessageBook::End> end;
      if (!book.Find(id, phone, end)) continue;
      std::string status = "ENROUTE";
      if (end) status = *end == MessageBook::End::kDelivered ? "DELIVRD"
                        : *end == MessageBook::End::kUndelivered ? "UNDELIV" : "REJECTD";
      if (end && *end != MessageBook::End::kDelivered) say("smsclub", "status of the SMS to " + phone + ": " + status);
      info[id] = status;
    }
    replyJson(res, {{"success_request", {{"info", info}}}});
  });
  server.Get("/sms/balance", [](const Request&, Response& res) {
    replyJson(res, {{"success_request", {{"info", {{"money", "512.40"}, {"currency", "UAH"}}}}}});
  });
}

void installPush(HttpService& server) {
  server.Post("/{}", [](const Request& req, Response& res) {
    const std::string& channel = req.params[0];
    const std::string title = req.Header("title");
    say("push", "#" + channel + " [" + req.Header("priority") + "; " + req.Header("tags") + "] " +
                    title + ": " + req.body);
    const auto now = static_cast<long long>(std::time(nullptr));
    replyJson(res, {{"id", randomId()},
                    {"time", now},
                    {"expires", now + 43200},
                    {"event", "message"},
                    {"topic", channel},
                    {"title", title},
                    {"message", req.body},
                    {"priority", 5},
                    {"tags", Json::array({"warning", "skull"})}});
  });
}

std::string base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// Reads CRLF-terminated lines from a socket (with a read time limit).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    for (;;) {
      if (const size_t end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0 || buffer_.size() > (1u << 20)) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// One SMTP conversation; the caller closes `fd`.
void smtpSession(int fd) {
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto send = [fd](std::string_view reply) {
    const std::string line = std::string(reply) + "\r\n";
    [[maybe_unused]] const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  };
  LineReader reader(fd);
  send("220 kelvaro-simulator ESMTP ready");
  std::string user = "(no login)";
  std::string from;
  std::vector<std::string> to;
  while (const auto line = reader.Next()) {
    if (startsWithNoCase(*line, "EHLO")) {
      send("250-kelvaro-simulator");
      send("250-8BITMIME");
      send("250 AUTH PLAIN");
    } else if (startsWithNoCase(*line, "HELO")) {
      send("250 kelvaro-simulator");
    } else if (startsWithNoCase(*line, "AUTH PLAIN")) {
      std::string credentials = line->size() > 11 ? line->substr(11) : "";
      if (credentials.empty()) {
        send("334 ");
        credentials = reader.Next().value_or("");
      }
      // "\0user\0password": show the user, never the password.
      const std::string decoded = base64Decode(credentials);
      const size_t first = decoded.find('\0');
      const size_t second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
      if (second != std::string::npos) user = decoded.substr(first + 1, second - first - 1);
      send("235 2.7.0 Authentication successful");
    } else if (startsWithNoCase(*line, "MAIL FROM:")) {
      from = line->substr(10);
      to.clear();
      send("250 2.1.0 OK");
    } else if (startsWithNoCase(*line, "RCPT TO:")) {
      to.push_back(line->substr(8));
      send("250 2.1.5 OK");
    } else if (startsWithNoCase(*line, "DATA")) {
      send("354 End data with <CR><LF>.<CR><LF>");
      std::string subject = "(no subject)";
      while (const auto data = reader.Next()) {
        if (*data == ".") break;
        if (startsWithNoCase(*data, "Subject: ") && subject == "(no subject)") subject = data->substr(9);
      }
      std::string recipients;
      for (const std::string& r : to) recipients += (recipients.empty() ? "" : ", ") + r;
      say("smtp", "mail from " + from + " (login " + user + ") to " + recipients + ": " + subject);
      send("250 2.0.0 OK queued");
    } else if (startsWithNoCase(*line, "RSET") || startsWithNoCase(*line, "NOOP")) {
      send("250 2.0.0 OK");
    } else if (startsWithNoCase(*line, "QUIT")) {
      send("221 2.0.0 Bye");
      break;
    } else {
      send("502 5.5.2 Command not recognized");
    }
  }
}

// Listens on 127.0.0.1 and, when the machine has IPv6, on ::1 (kelvaro connects to "localhost").
class SmtpSink {
 public:
  ~SmtpSink() { Stop(); }

  // The port, or -1 when 127.0.0.1:`port` cannot be had.
  int Bind(int port) {
    const int v4 = listenOn(AF_INET, port);
    if (v4 < 0) return -1;
    listeners_.push_back(v4);
    port_ = localPort(v4);
    if (const int v6 = listenOn(AF_INET6, port_); v6 >= 0) listeners_.push_back(v6);
    return port_;
  }

  void Run() {
    thread_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (const int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      while (!stopping_.load()) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (const pollfd& p : fds) {
          if (p.revents == 0) continue;
          const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) continue;
          const std::scoped_lock lock(mutex_);
          Session& session = sessions_.emplace_back();
          session.fd = client;
          session.thread = std::thread([this, &session] {
            smtpSession(session.fd);
            const std::scoped_lock done(mutex_);
            ::close(session.fd);
            session.fd = -1;
          });
        }
      }
    });
  }

  void Stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    for (const int fd : listeners_) ::close(fd);
    listeners_.clear();
    {
      // Sessions still talking are cut off.
      const std::scoped_lock lock(mutex_);
      for (const Session& session : sessions_) {
        if (session.fd >= 0) ::shutdown(session.fd, SHUT_RDWR);
      }
    }
    for (Session& session : sessions_) session.thread.join();
    sessions_.clear();
  }

 private:
  static int listenOn(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int bound = -1;
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      address.sin6_addr = in6addr_loopback;
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  std::vector<int> listeners_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  struct Session {
    int fd = -1;  // -1 once closed; guarded by mutex_
    std::thread thread;
  };
  std::mutex mutex_;
  std::list<Session> sessions_;  // a list, so that a session's address stays; guarded by mutex_
};

std::optional<Json> readRegions(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json tree = Json::parse(text.str(), nullptr, false);
  if (tree.is_discarded() || !tree.contains("states")) return std::nullopt;
  return tree;
}

int run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const auto regions = readRegions(options->regionsFile);
  if (!regions) {
    std::cerr << "kelvaro_simulator: cannot read the region tree from " << options->regionsFile << "\n";
    return 1;
  }

  // The signals that stop the simulator are taken by this thread alone, with sigwait. A SIGINT that
  // was ignored at start stays ignored: started in the background by a script, the simulator then
  // outlives a Ctrl-C meant for the service, and the script stops it afterwards.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  struct sigaction previous {};
  ::sigaction(SIGINT, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN) sigaddset(&stopSignals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  AlertService alerts(*regions, std::chrono::seconds(options->periodSeconds));
  HttpService alertsHttp("alerts"), turboSms("turbosms"), smsClub("smsclub"), push("push");
  alerts.Install(alertsHttp);
  installTurboSms(turboSms);
  installSmsClub(smsClub);
  installPush(push);
  SmtpSink smtp;

  struct Bound {
    const char* what;
    int requested;
    int port;
  };
  const Bound bound[] = {
      {"alert service", options->alertsPort, alertsHttp.Bind(options->alertsPort)},
      {"TurboSMS", options->turboSmsPort, turboSms.Bind(options->turboSmsPort)},
      {"SMSClub", options->smsClubPort, smsClub.Bind(options->smsClubPort)},
      {"push server", options->pushPort, push.Bind(options->pushPort)},
      {"SMTP sink", options->smtpPort, smtp.Bind(options->smtpPort)},
  };
  for (const Bound& b : bound) {
    if (b.port < 0) {
      std::cerr << "kelvaro_simulator: cannot listen for the " << b.what << " on 127.0.0.1:" << b.requested
                << " (is the port taken?)\n";
      return 1;
    }
  }

  smtp.Run();
  alerts.Run();
  say("simulator", "alert service  " + alertsHttp.BaseUrl() + "  (an alert starts or ends every " +
                       std::to_string(options->periodSeconds) + " s)");
  say("simulator", "TurboSMS       " + turboSms.BaseUrl() + "  (refuses every second SMS)");
  say("simulator", "SMSClub        " + smsClub.BaseUrl() +
                       "  (067...: reported undelivered; 093...: rejected here and by TurboSMS)");
  say("simulator", "push server    " + push.BaseUrl() + "/");
  say("simulator", "SMTP sink      localhost:" + std::to_string(bound[4].port));

  int received = 0;
  ::sigwait(&stopSignals, &received);
  say("simulator", "stopping");
  alerts.Stop();
  alertsHttp.Stop();
  turboSms.Stop();
  smsClub.Stop();
  push.Stop();
  smtp.Stop();
  return 0;
}

}  // namespace
}  // namespace kelvaro::demo

int main(int argc, char** argv) { return kelvaro::demo::run(argc, argv); }
