#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "state/alert_memory.h"

namespace kelvaro::state {

// The memory of alerts as a store gave it back.
struct StoredMemory {
  AlertMemory memory;
  // How long ago, by this machine's own steady clock, the store saw the memory written or refreshed;
  // none when it cannot tell (a file), and then the memory's ConfirmedAt is judged against this
  // machine's wall clock.
  std::optional<std::chrono::nanoseconds> age;
};

// Where the memory of alerts outlives the process: the state file, or etcd in a pair.
class IAlertMemoryStore {
 public:
  virtual ~IAlertMemoryStore() = default;
  // How lines name it: the file's path, "etcd key /kelvaro/<cluster>/memory".
  virtual std::string Name() const = 0;
  [[nodiscard]] virtual std::expected<StoredMemory, ReadFailure> Read() = 0;
  [[nodiscard]] virtual Result<void> Write(const AlertMemory& memory) = 0;
  // True when the store's owner tells the operators of failed writes itself (the pair's
  // coordination), so that the keeper does not tell them twice.
  virtual bool TellsItsOwnFailures() const { return false; }
};

// The memory in the state file at `path`.
class StateFileStore final : public IAlertMemoryStore {
 public:
  explicit StateFileStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::string Name() const override { return path_.string(); }
  std::expected<StoredMemory, ReadFailure> Read() override {
    auto read = ReadStateFile(path_);
    if (!read) return std::unexpected(std::move(read.error()));
    return StoredMemory{std::move(*read), std::nullopt};
  }
  Result<void> Write(const AlertMemory& memory) override { return WriteStateFile(path_, memory); }

 private:
  const std::filesystem::path path_;
};

}  // namespace kelvaro::state
