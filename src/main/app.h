#pragma once

#include <filesystem>
#include <iostream>
#include <memory>

#include "cli_utils/utils.h"
#include "common/clock.h"
#include "common/process_log.h"
#include "common/shutdown.h"
#include "common/text_sink.h"
#include "restapi/utils.h"
#include "settings/settings.h"
#include "storage/storage.h"
#include "tracking/error_tracker.h"

namespace kelvaro {

// Where the program keeps its files; main passes the build-time choices, tests a sandbox.
struct Paths {
  std::filesystem::path configFolder;
  std::filesystem::path logFile;
};

// The one set of process-wide objects of a run. main makes exactly one; each component receives by
// reference only the pieces it uses.
struct App {
  explicit App(Paths p) : paths(std::move(p)), storage(paths.configFolder) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths paths;
  FdSink standardError{2};
  FdSink standardOutput{1};
  ProcessLog log{standardError};
  cli_utils::Console console{standardError, log, std::cin};
  Shutdown shutdown;
  settings::Settings settings;
  settings::Providers providerList;
  storage::Storage storage;
  restapi::RestClient rest{log};
  std::unique_ptr<tracking::IErrorTracker> tracker = std::make_unique<tracking::NoErrorTracker>();
  RealClock clock;
};

}  // namespace kelvaro
