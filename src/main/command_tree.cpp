#include "main/command_tree.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <sstream>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cmd_alert_types.h"
#include "cli/cmd_check.h"
#include "cli/cmd_monitor.h"
#include "cli/cmd_region.h"
#include "cli/cmd_status.h"
#include "cli/cmd_template.h"
#include "cli/cmd_test_sms.h"
#include "common/version.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "server/notify/email_sender.h"
#include "server/server.h"
#include "server/service_lock.h"
#include "server/notify/smtp_login_check.h"
#include "server/sms/sms_sender.h"
#include "tracking/sentry_client.h"

namespace kelvaro {
namespace {

using Args = std::vector<std::string>;
// An action reads only the positional words that remain after the parser took the flags.
using Action = Result<void> (*)(App&, const Args&);

enum class FlagKind { kText, kInt32, kSwitch };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view defaultValue;
  std::string_view usage;
};

struct CommandDef {
  std::string_view parent;  // empty for a command under the root
  std::string_view name;
  std::string_view usage;
  std::vector<FlagDef> flags;
  Action action;  // null: the command shows its help
  // In place of `action` for a command that reads its one switch flag (`check --online`).
  Result<void> (*switchAction)(App&, const Args&, bool switchGiven) = nullptr;
  // In place of `action` for a command whose exit status says more than success or failure
  // (`status`); an error still ends with status 1.
  Result<int> (*exitStatusAction)(App&, const Args&) = nullptr;
};

// The record number of the remove commands: a decimal signed 64-bit integer with an optional sign.
Result<int64_t> parseRecordNumber(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return Fail("parsing \"" + text + "\": value out of range");
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("parsing \"" + text + "\": invalid syntax");
  }
  return value;
}

server::sms::SenderContext senderContext(App& app) {
  return {app.rest, restapi::smsapi::GatewayBaseUrls(app.settings), app.log, *app.tracker};
}

Result<void> actTestSms(App& app, const Args& args, bool wait) {
  if (args.empty()) return Fail("number is required parameter");
  // Flags are declared for help only: the provider comes from a second word, else the first one.
  std::optional<settings::SmsProvider> provider;
  if (args.size() == 2) {
    provider = app.providerList.ProviderByName(args[1]);
  } else if (const settings::SmsProvider* first = app.providerList.First()) {
    provider = *first;
  }
  if (!provider) return Fail("provider not found");
  const auto sender = server::sms::NewSmsSenderByName(app.providerList, provider->SmsProviderName, senderContext(app));
  const auto sent = sender->SendSms({args[0]}, storage::SmsTemplate{"", provider->SmsOriginator, "Test sms message"});
  if (!sent) return std::unexpected(sent.error());
  // The gateway took the request but not the number: the test did not reach it.
  if (!sent->refused.empty()) {
    return Fail("SMS recipients refused - " + restapi::smsapi::DescribeRefused(sent->refused));
  }
  if (!wait) return {};
  const restapi::smsapi::GatewayKind* kind = restapi::smsapi::FindGateway(provider->SmsProviderName);
  if (kind == nullptr) return Fail("provider not found");
  const auto gateway = kind->newClient(app.rest, restapi::smsapi::GatewayBaseUrls(app.settings).Of(*kind), *provider);
  // Ctrl-C ends the wait, not the program: what is known so far is still printed.
  app.shutdown.CatchSignals();
  return cli::WaitForDelivery(*gateway, provider->SmsProviderName, {args[0]}, *sent, app.clock, app.shutdown.Token(),
                              cli::DeliveryWait{std::chrono::seconds(15), app.settings.DeliveryCheck()}, app.console);
}

Result<void> actTestEmail(App& app, const Args& args) {
  if (args.empty()) return Fail("email is required parameter");
  return server::notify::EmailSender(app.settings).SendEmail({args[0]}, "Test email", "Test email message");
}

restapi::alertapi::ApiUkraineAlert alertApi(App& app) {
  return restapi::alertapi::ApiUkraineAlert(app.rest, app.settings.AlertApiBaseUrl(), app.settings.AlertApiKey());
}

// The sender name of a new template: the originator of the sender for the head of ProviderList.
std::string templateTitle(App& app) {
  return server::sms::NewSmsSender(app.providerList, senderContext(app))->Originator();
}

Result<void> actMonitor(App& app, const Args&) { return cli::Monitor(app.console, app.storage); }

Result<void> actMonitorAdd(App& app, const Args&) {
  const auto api = alertApi(app);
  return cli::MonitorAdd(app.console, app.storage, api);
}

Result<void> actMonitorRemove(App& app, const Args& args) {
  if (args.empty()) return Fail("id is required");
  const auto number = parseRecordNumber(args[0]);
  if (!number) return std::unexpected(number.error());
  return cli::MonitorRemove(app.console, app.storage, *number);
}

// The subscription number of the `types` commands, read as the remove commands read theirs.
Result<void> withSubscriptionNumber(App& app, const Args& args,
                                    Result<void> (*act)(cli_utils::Console&, const storage::Storage&, int64_t)) {
  if (args.empty()) return Fail("id is required");
  const auto number = parseRecordNumber(args[0]);
  if (!number) return std::unexpected(number.error());
  return act(app.console, app.storage, *number);
}

Result<void> actTypes(App& app, const Args& args) { return withSubscriptionNumber(app, args, cli::AlertTypeTexts); }

Result<void> actTypesSet(App& app, const Args& args) {
  return withSubscriptionNumber(app, args, cli::AlertTypeTextsSet);
}

Result<void> actTypesRemove(App& app, const Args& args) {
  return withSubscriptionNumber(app, args, cli::AlertTypeTextsRemove);
}

Result<void> actTemplates(App& app, const Args&) { return cli::Templates(app.console, app.storage); }

Result<void> actTemplatesAdd(App& app, const Args&) {
  return cli::TemplatesAdd(app.console, app.storage, templateTitle(app));
}

Result<void> actTemplateRemove(App& app, const Args& args) {
  if (args.empty()) return Fail("id is required");
  const auto number = parseRecordNumber(args[0]);
  if (!number) return std::unexpected(number.error());
  return cli::TemplateRemove(app.console, app.storage, *number);
}

Result<void> actRegions(App& app, const Args&) {
  const auto api = alertApi(app);
  return cli::Regions(app.console, api);
}

// This node's name in a pair: NODE_NAME, or the host name.
std::string nodeName(const settings::Settings& settings) {
  if (!settings.NodeName().empty()) return settings.NodeName();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "kelvaro";
  return host;
}

// Where the other node of a pair reaches this one's endpoint: the listen address when it is one
// address, else the host name.
std::string endpointUrl(const settings::Settings& settings, const std::string& host) {
  std::string address = settings.HttpListenAddress();
  if (address.empty() || address == "::" || address == "0.0.0.0") address = host;
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return "http://" + address + ":" + std::to_string(settings.Port());
}

Result<void> actStart(App& app, const Args&) {
  // One service per configuration, before the log file or the port is touched.
  const auto locked = server::HoldServiceLock(app.paths.configFolder);
  if (!locked) return std::unexpected(locked.error());
  // Only the service reacts to SIGINT and SIGTERM; the other commands keep their default effect.
  app.shutdown.CatchSignals();
  // The App owns the jobs: the service does not wait for their tasks when it stops.
  app.notices = std::make_unique<server::notify::NoticeQueue>(app.log);
  if (app.settings.PairMode()) {
    app.pairNotifier = std::make_unique<server::notify::AlertNotifier>(app.settings, app.console, *app.tracker, app.rest,
                                                                       *app.notices, app.metrics);
    const std::string node = nodeName(app.settings);
    app.pair = std::make_unique<server::pair::Coordinator>(
        server::pair::CoordinatorDeps{app.settings, app.storage, app.rest, app.console, *app.pairNotifier, app.metrics,
                                      app.clock, app.tasks, node, endpointUrl(app.settings, node)});
  }
  if (app.settings.DeliveryReports()) {
    app.deliveryNotifier = std::make_unique<server::notify::AlertNotifier>(app.settings, app.console, *app.tracker,
                                                                           app.rest, *app.notices, app.metrics);
    app.alertChanges = std::make_unique<server::delivery::AlertChangeRecord>();
    app.delivery = std::make_unique<server::delivery::DeliveryFollower>(server::delivery::FollowerDeps{
        app.settings, app.console, *app.deliveryNotifier, app.metrics,
        server::sms::SenderContext{app.rest, restapi::smsapi::GatewayBaseUrls(app.settings), app.log, *app.tracker,
                                   app.notices.get()},
        *app.alertChanges, app.clock, app.tasks, app.pair.get()});
  }
  app.alertObserver = std::make_unique<server::JobAlertObserver>(server::AlertObserverDeps{
      app.settings, app.providerList, app.storage, app.console, app.rest, *app.tracker, *app.notices, app.metrics,
      app.clock, nullptr, &app.tasks, app.pair.get(), app.delivery.get(), app.alertChanges.get()});
  app.healthChecker = std::make_unique<server::JobHealthChecker>(
      server::HealthCheckDeps{app.settings, app.console, app.rest, *app.tracker, app.clock, app.pair.get()});
  return server::Start(server::ServerDeps{app.settings, app.console, app.log, app.standardError, app.standardOutput,
                                          *app.tracker, app.shutdown, app.clock, app.paths.logFile, *app.notices,
                                          app.metrics, app.rest.Timeout(), app.tasks, app.pair.get(),
                                          app.delivery.get()},
                       *app.alertObserver, *app.healthChecker);
}

Result<void> actCheck(App& app, const Args& args, bool online) {
  if (!args.empty()) return Fail("check: unexpected argument \"" + args[0] + "\"");
  return cli::Check(cli::CheckDeps{app.paths.configFolder, app.paths.logFile, app.console, app.rest,
                                   server::notify::CheckSmtpLogin},
                    online ? cli::CheckReach::kOnline : cli::CheckReach::kOffline);
}

Result<int> actStatus(App& app, const Args& args) {
  if (!args.empty()) return Fail("status: unexpected argument \"" + args[0] + "\"");
  return cli::Status(app.settings.HttpListenAddress(), app.settings.Port(), app.rest, app.standardOutput);
}

Result<void> actVersion(App& app, const Args&) {
  app.standardOutput.Write(std::string(kVersion) + "\n");
  return {};
}

const FlagDef kIdFlag{"id", FlagKind::kInt32, "1", "id item which you want to remove"};

// The command tree, in the order of the help listing.
const std::vector<CommandDef> kCommands = {
    {"", "test", "test sms send or email", {}, nullptr},
    {"test", "sms", "test sms send",
     {{"number", FlagKind::kText, "", "phone number to send sms to"},
      {"provider", FlagKind::kText, "turbosms", "sms provider name"},
      {"wait", FlagKind::kSwitch, "", "follow the SMS to its final status and print it (at most DELIVERY_CHECK_MINUTES)"}},
     nullptr, actTestSms},
    {"test", "email", "test email send", {{"email", FlagKind::kText, "", "email to send to"}}, actTestEmail},
    {"", "monitor", "subscriptions list", {}, actMonitor},
    {"monitor", "add", "add new subscription", {}, actMonitorAdd},
    {"monitor", "remove", "remove subscription", {kIdFlag}, actMonitorRemove},
    {"", "template", "sms templates list", {}, actTemplates},
    {"template", "add", "add new sms template", {}, actTemplatesAdd},
    {"template", "remove", "remove sms template", {kIdFlag}, actTemplateRemove},
    {"", "types", "list the sms templates by alert type of subscription N (as monitor numbers it)", {}, actTypes},
    {"types", "set", "set the sms templates of one alert type of subscription N", {}, actTypesSet},
    {"types", "remove", "remove the sms templates of one alert type of subscription N", {}, actTypesRemove},
    {"", "regions", "show list of all regions and their districts", {}, actRegions},
    {"", "start", "start observe subscriptions", {}, actStart},
    {"", "check", "check the settings, data files and outside services",
     {{"online", FlagKind::kSwitch, "", "also reach the outside services (no SMS or e-mail is sent)"}}, nullptr,
     actCheck},
    {"", "status", "ask the running service whether it is watching alerts (exit 0 ok, 1 failing, 2 no answer)",
     {}, nullptr, nullptr, actStatus},
    {"", "version", "prints app version", {}, actVersion},
};

// One command of the tree as built for the parser; the parser writes the words here.
struct ParsedCommand {
  const CommandDef* def = nullptr;
  CLI::App* node = nullptr;
  Args words;
  bool switchGiven = false;  // the parser sets it when the command's switch flag is given
};

// Declares the flag so that the parser accepts it, checks its value's type and lists it in help. A
// switch is kept for its command's action; the other flags' values are converted and then dropped,
// since no action reads them.
void addFlag(ParsedCommand& parsed, const FlagDef& flag) {
  CLI::App& command = *parsed.node;
  const std::string name = "--" + std::string(flag.name);
  const std::string usage(flag.usage);
  if (flag.kind == FlagKind::kSwitch) {
    command.add_flag(name, parsed.switchGiven, usage);
    return;
  }
  CLI::Option* option = flag.kind == FlagKind::kInt32
                            ? command.add_option_function<int32_t>(name, [](const int32_t&) {}, usage)
                            : command.add_option_function<std::string>(name, [](const std::string&) {}, usage);
  option->default_str(std::string(flag.defaultValue));
}

void buildTree(CLI::App& root, std::vector<ParsedCommand>& parsed) {
  parsed.resize(kCommands.size());
  for (size_t i = 0; i < kCommands.size(); ++i) {
    const CommandDef& def = kCommands[i];
    ParsedCommand& command = parsed[i];
    CLI::App* parent = &root;
    if (!def.parent.empty()) {
      for (const ParsedCommand& other : parsed) {
        if (other.def && other.def->parent.empty() && other.def->name == def.parent) parent = other.node;
      }
    }
    command.def = &def;
    command.node = parent->add_subcommand(std::string(def.name), std::string(def.usage));
    for (const FlagDef& flag : def.flags) addFlag(command, flag);
    // Words after the command are the action's arguments; the group "" keeps them out of help.
    command.node->add_option("args", command.words)->expected(0, -1)->group("");
    command.node->positionals_at_end();
  }
}

// Writes the error as one line of the process log: the only way the program ends with status 1.
int fatal(App& app, const std::string& text) {
  app.log.Write(text);
  return 1;
}

}  // namespace

int Run(App& app, const std::vector<std::string>& args) {
  // The settings first, unless the whole command line is `version`, or the command is `check`,
  // which reads the settings file itself to say what is wrong with it.
  const bool versionOnly = args.size() == 2 && args[1] == "version";
  const bool check = args.size() >= 2 && args[1] == "check";
  if (!versionOnly && !check) {
    auto loaded = settings::Load(app.paths.configFolder);
    if (loaded.folderWarning) app.standardError.Write(*loaded.folderWarning + "\n");
    if (!loaded.settings) return fatal(app, "[Settings:init] - " + loaded.settings.error().Message());
    app.settings = std::move(*loaded.settings);
    app.providerList = settings::Providers(app.settings.SmsProviders());
  }

  // Error tracking, only with a DSN.
  if (!app.settings.SentryDsn().empty()) {
    // A task that the system would not give ends the command with "cannot start a task: ...".
    auto tracker = tracking::SentryClient::Create(app.settings.SentryDsn(), app.log, kVersion, app.tasks,
                                                  tracking::kDeliveryTimeout, &app.requestMetrics);
    if (!tracker) return fatal(app, tracker.error().Message());
    app.tracker = std::move(*tracker);
  }

  CLI::App root;
  root.name(args.empty() ? "kelvaro" : std::filesystem::path(args[0]).filename().string());
  std::vector<ParsedCommand> commands;
  buildTree(root, commands);

  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  try {
    root.parse(static_cast<int>(args.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // The parser's help and usage messages go to the App's outputs, not the process's streams.
    std::ostringstream out;
    std::ostringstream err;
    const int status = root.exit(e, out, err);
    if (!out.view().empty()) app.standardOutput.Write(out.view());
    if (!err.view().empty()) app.standardError.Write(err.view());
    return status == 0 ? 0 : fatal(app, e.what());
  }

  // The deepest command that the words named runs its action, or shows its help.
  const ParsedCommand* chosen = nullptr;
  for (const ParsedCommand& command : commands) {
    if (command.node->parsed()) chosen = &command;
  }
  if (chosen == nullptr) {
    app.standardOutput.Write(root.help());
    return 0;
  }
  if (chosen->def->exitStatusAction != nullptr) {
    const Result<int> status = chosen->def->exitStatusAction(app, chosen->words);
    return status ? *status : fatal(app, status.error().Message());
  }
  if (chosen->def->action == nullptr && chosen->def->switchAction == nullptr) {
    app.standardOutput.Write(chosen->node->help());
    return 0;
  }
  Result<void> result;
  try {
    result = chosen->def->switchAction ? chosen->def->switchAction(app, chosen->words, chosen->switchGiven)
                                       : chosen->def->action(app, chosen->words);
  } catch (const std::system_error& e) {
    // A task (thread) that the system would not give: an error, as any other, not a crash.
    return fatal(app, std::string("cannot start a task: ") + e.what());
  }
  if (!result) return fatal(app, result.error().Message());
  return 0;
}

}  // namespace kelvaro
