#include "main/command_tree.h"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cmd_monitor.h"
#include "cli/cmd_region.h"
#include "cli/cmd_template.h"
#include "cli/cmd_version.h"
#include "restapi/alertapi/api_ukraine_alert.h"
#include "server/email_sender.h"
#include "server/server.h"
#include "server/service_lock.h"
#include "server/sms_sender/sms_sender.h"
#include "tracking/sentry_client.h"

namespace kelvaro {
namespace {

using Args = std::vector<std::string>;
// An action reads only the positional words that remain after the parser took the flags.
using Action = Result<void> (*)(App&, const Args&);

enum class FlagKind { kText, kInt32 };

struct FlagSpec {
  std::string_view name;
  FlagKind kind;
  std::string_view defaultValue;
  std::string_view usage;
};

struct CommandSpec {
  std::string_view parent;  // empty for a command under the root
  std::string_view name;
  std::string_view usage;
  std::vector<FlagSpec> flags;
  Action action;  // null: the command shows its help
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

server::sms_sender::SenderContext senderContext(App& app) {
  return {app.rest, app.settings.TurboSmsApiBaseUrl(), app.settings.SmsClubApiBaseUrl(), app.log, *app.tracker};
}

Result<void> actTestSms(App& app, const Args& args) {
  if (args.empty()) return Fail("number is required parameter");
  // Flags are declared for help only: the provider comes from a second word, else the first one.
  std::optional<settings::SmsProvider> provider;
  if (args.size() == 2) {
    provider = app.providerList.ProviderByName(args[1]);
  } else if (const settings::SmsProvider* first = app.providerList.First()) {
    provider = *first;
  }
  if (!provider) return Fail("provider not found");
  const auto sender = server::sms_sender::NewSmsSenderByName(app.providerList, provider->SmsProviderName, senderContext(app));
  return sender->SendSms({args[0]}, storage::SmsTemplate{"", provider->SmsOriginator, "Test sms message"});
}

Result<void> actTestEmail(App& app, const Args& args) {
  if (args.empty()) return Fail("email is required parameter");
  return server::EmailSender(app.settings).SendEmail({args[0]}, "Test email", "Test email message");
}

restapi::alertapi::ApiUkraineAlert alertApi(App& app) {
  return restapi::alertapi::ApiUkraineAlert(app.rest, app.settings.AlertApiBaseUrl(), app.settings.AlertApiKey());
}

// The sender name of a new template: the originator of the sender for the head of ProviderList.
std::string templateTitle(App& app) {
  return server::sms_sender::NewSmsSender(app.providerList, senderContext(app))->Originator();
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

Result<void> actStart(App& app, const Args&) {
  // One service per configuration, before the log file or the port is touched.
  const auto locked = server::HoldServiceLock(app.paths.configFolder);
  if (!locked) return std::unexpected(locked.error());
  // Only the service reacts to SIGINT and SIGTERM; the other commands keep their default effect.
  app.shutdown.CatchSignals();
  // Never destroyed: the service does not wait for the jobs' tasks when it stops.
  static server::JobAlertObserver* const observer = new server::JobAlertObserver(server::AlertObserverDeps{
      app.settings, app.providerList, app.storage, app.console, app.rest, *app.tracker, app.clock});
  static server::JobHealthChecker* const healthChecker = new server::JobHealthChecker(
      server::HealthCheckDeps{app.settings, app.console, app.rest, *app.tracker, app.clock});
  return server::Start(server::ServerDeps{app.settings, app.console, app.log, app.standardError, app.standardOutput,
                                          *app.tracker, app.shutdown, app.clock, app.paths.logFile},
                       *observer, *healthChecker);
}

Result<void> actVersion(App&, const Args&) {
  std::cout << cli::Version() << '\n' << std::flush;
  return {};
}

const FlagSpec kIdFlag{"id", FlagKind::kInt32, "1", "id item which you want to remove"};

// The command tree, in the order of the help listing.
const std::vector<CommandSpec> kCommands = {
    {"", "test", "test sms send or email", {}, nullptr},
    {"test", "sms", "test sms send",
     {{"number", FlagKind::kText, "", "phone number to send sms to"},
      {"provider", FlagKind::kText, "turbosms", "sms provider name"}},
     actTestSms},
    {"test", "email", "test email send", {{"email", FlagKind::kText, "", "email to send to"}}, actTestEmail},
    {"", "monitor", "subscriptions list", {}, actMonitor},
    {"monitor", "add", "add new subscription", {}, actMonitorAdd},
    {"monitor", "remove", "remove subscription", {kIdFlag}, actMonitorRemove},
    {"", "template", "sms templates list", {}, actTemplates},
    {"template", "add", "add new sms template", {}, actTemplatesAdd},
    {"template", "remove", "remove sms template", {kIdFlag}, actTemplateRemove},
    {"", "regions", "show list of all regions and their districts", {}, actRegions},
    {"", "start", "start observe subscriptions", {}, actStart},
    {"", "version", "prints app version", {}, actVersion},
};

// The parsed state of one command: the parser writes the flags and words here.
struct ParsedCommand {
  const CommandSpec* spec = nullptr;
  CLI::App* node = nullptr;
  Args words;
  std::vector<std::string> textFlags;
  std::vector<int32_t> intFlags;
};

void buildTree(CLI::App& root, std::vector<ParsedCommand>& parsed) {
  parsed.resize(kCommands.size());
  for (size_t i = 0; i < kCommands.size(); ++i) {
    const CommandSpec& spec = kCommands[i];
    ParsedCommand& command = parsed[i];
    CLI::App* parent = &root;
    if (!spec.parent.empty()) {
      for (const ParsedCommand& other : parsed) {
        if (other.spec && other.spec->parent.empty() && other.spec->name == spec.parent) parent = other.node;
      }
    }
    command.spec = &spec;
    command.node = parent->add_subcommand(std::string(spec.name), std::string(spec.usage));
    command.textFlags.resize(spec.flags.size());
    command.intFlags.resize(spec.flags.size());
    for (size_t f = 0; f < spec.flags.size(); ++f) {
      const FlagSpec& flag = spec.flags[f];
      const std::string name = "--" + std::string(flag.name);
      CLI::Option* option = nullptr;
      if (flag.kind == FlagKind::kInt32) {
        command.intFlags[f] = std::stoi(std::string(flag.defaultValue));
        option = command.node->add_option(name, command.intFlags[f], std::string(flag.usage));
      } else {
        command.textFlags[f] = flag.defaultValue;
        option = command.node->add_option(name, command.textFlags[f], std::string(flag.usage));
      }
      option->capture_default_str();
    }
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

int Run(int argc, const char* const* argv, const Paths& paths) {
  // Never destroyed (Run runs once per process): the service's tasks are not waited for and may
  // still use it while the process ends.
  static App* const instance = new App(paths);
  App& app = *instance;

  // Step 1: the settings, unless the whole command line is `version`.
  const bool versionOnly = argc == 2 && std::string_view(argv[1]) == "version";
  if (!versionOnly) {
    std::string folderWarning;
    auto loaded = settings::Load(paths.configFolder, &folderWarning);
    if (!folderWarning.empty()) app.standardError.Write(folderWarning + "\n");
    if (!loaded) return fatal(app, "[Settings:init] - " + loaded.error().Message());
    app.settings = std::move(*loaded);
    app.providerList = settings::Providers(app.settings.SmsProviders());
  }

  // Step 4: error tracking, only with a DSN.
  if (!app.settings.SentryDsn().empty()) {
    auto tracker = tracking::SentryClient::Create(app.settings.SentryDsn(), app.log, cli::Version());
    if (!tracker) return fatal(app, tracker.error().Message());
    app.tracker = std::move(*tracker);
  }

  CLI::App root;
  root.name(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kelvaro");
  std::vector<ParsedCommand> commands;
  buildTree(root, commands);

  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = root.exit(e);
    return status == 0 ? 0 : fatal(app, e.what());
  }

  // The deepest command that the words named runs its action, or shows its help.
  const ParsedCommand* chosen = nullptr;
  for (const ParsedCommand& command : commands) {
    if (command.node->parsed()) chosen = &command;
  }
  if (chosen == nullptr) {
    std::cout << root.help();
    return 0;
  }
  if (chosen->spec->action == nullptr) {
    std::cout << chosen->node->help();
    return 0;
  }
  const Result<void> result = chosen->spec->action(app, chosen->words);
  if (!result) return fatal(app, result.error().Message());
  return 0;
}

}  // namespace kelvaro
