#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvaro::state {

// The version of the state file's format that this service writes and reads.
inline constexpr int64_t kStateFormat = 1;
// A state file larger than this is not read: no list of regions under alert comes near it.
inline constexpr size_t kMaxStateFileBytes = 4 << 20;
// The longest region id the memory holds.
inline constexpr size_t kMaxRegionIdBytes = 256;

// The alert observer's memory of the regions under alert, as it outlives the process: the ids in the
// order the observer remembers them, and the last moment at which they were known to match the alert
// service, by which a later start judges whether the memory may still be trusted.
struct AlertMemory {
  std::vector<std::string> AlertRegionIds;
  std::chrono::sys_seconds ConfirmedAt{};

  friend bool operator==(const AlertMemory&, const AlertMemory&) = default;
};

// The memory as the state file holds it, a JSON object:
//   {"format":1,"confirmedAt":"2026-12-17T21:53:00Z","alertRegionIds":["31","1293"]}
std::string EncodeAlertMemory(const AlertMemory& memory);

// Reads a state file's text back. Refused, with the reason: text that is not a JSON object, a
// missing or other "format" than this service writes, a missing or malformed "confirmedAt", and
// "alertRegionIds" that is not a list of distinct ids (non-empty, at most kMaxRegionIdBytes of valid
// UTF-8 without control characters).
[[nodiscard]] Result<AlertMemory> DecodeAlertMemory(std::string_view text);

// Why a state file gave no memory.
enum class ReadProblem {
  kMissing,   // there is no file by that name: a first start
  kUnusable,  // a file that cannot be read, or whose content is no memory
};

struct ReadFailure {
  ReadProblem Problem;
  Error Reason;  // names the file
};

// Reads and decodes the state file at `path`.
[[nodiscard]] std::expected<AlertMemory, ReadFailure> ReadStateFile(const std::filesystem::path& path);

// The one other file the service writes beside the state file: "<path>.tmp".
std::filesystem::path TemporarySibling(const std::filesystem::path& path);

// Replaces the state file with `memory` so that a reader, or a start after a crash or a power cut,
// finds the old memory or the new one whole: the temporary sibling is written, flushed to disk and
// renamed over `path`, and the rename is flushed to disk with its folder. On failure the file at
// `path` is left as it was.
[[nodiscard]] Result<void> WriteStateFile(const std::filesystem::path& path, const AlertMemory& memory);

}  // namespace kelvaro::state
