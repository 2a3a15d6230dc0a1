#include "state/alert_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "common/files.h"
#include "common/json.h"
#include "common/utc_time.h"

namespace kelvaro::state {
namespace {

using json::Json;
using json::OrderedJson;

// Why `id` cannot be a remembered region id; empty when it can. The text is valid UTF-8 already:
// the JSON reader refuses any other.
std::string_view idProblem(std::string_view id) {
  if (id.empty()) return "is empty";
  if (id.size() > kMaxRegionIdBytes) return "is too long";
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "holds a control character";
  }
  return {};
}

std::string fileError(std::string_view op, const std::filesystem::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::string EncodeAlertMemory(const AlertMemory& memory) {
  OrderedJson ids = OrderedJson::array();
  for (const std::string& id : memory.AlertRegionIds) ids.push_back(id);
  const OrderedJson object = {
      {"format", kStateFormat}, {"confirmedAt", UtcText(memory.ConfirmedAt)}, {"alertRegionIds", std::move(ids)}};
  return json::Encode(object) + "\n";
}

Result<AlertMemory> DecodeAlertMemory(std::string_view text) {
  if (json::NestingDepth(text) > 8) return Fail("not a state file: nested too deep");
  auto parsed = json::Parse(text);
  if (!parsed) return Fail("not JSON: " + parsed.error().Message());
  const Json& object = *parsed;
  if (!object.is_object()) return Fail("not a state file: the text is not a JSON object");

  const auto format = object.find("format");
  if (format == object.end()) return Fail("not a state file: it has no \"format\"");
  if (!format->is_number_integer() || format->get<int64_t>() != kStateFormat) {
    return Fail("format " + format->dump() + " is not the one this version reads (" + std::to_string(kStateFormat) +
                ")");
  }

  AlertMemory memory;
  const auto confirmed = object.find("confirmedAt");
  if (confirmed == object.end() || !confirmed->is_string()) return Fail("\"confirmedAt\" is missing or not a text");
  auto when = ParseUtcText(confirmed->get_ref<const std::string&>());
  if (!when) return Fail("\"confirmedAt\": " + when.error().Message());
  memory.ConfirmedAt = *when;

  const auto ids = object.find("alertRegionIds");
  if (ids == object.end() || !ids->is_array()) return Fail("\"alertRegionIds\" is missing or not a list");
  std::unordered_set<std::string_view> seen;
  memory.AlertRegionIds.reserve(ids->size());
  for (size_t i = 0; i < ids->size(); ++i) {
    const Json& id = (*ids)[i];
    const std::string where = "\"alertRegionIds\" item " + std::to_string(i + 1);
    if (!id.is_string()) return Fail(where + " is not a text");
    const std::string& text = id.get_ref<const std::string&>();
    if (const std::string_view problem = idProblem(text); !problem.empty()) return Fail(where + " " + std::string(problem));
    if (!seen.insert(text).second) return Fail(where + " repeats region " + text);
    memory.AlertRegionIds.push_back(text);
  }
  return memory;
}

std::expected<AlertMemory, ReadFailure> ReadStateFile(const std::filesystem::path& path) {
  int errnum = 0;
  auto file = files::ReadSmallFile(path, kMaxStateFileBytes, &errnum);
  if (!file) {
    const ReadProblem problem = errnum == ENOENT ? ReadProblem::kMissing : ReadProblem::kUnusable;
    return std::unexpected(ReadFailure{problem, Error(path.string() + " " + file.error().Message())});
  }
  auto memory = DecodeAlertMemory(file->content);
  if (!memory) return std::unexpected(ReadFailure{ReadProblem::kUnusable, Error(path.string() + ": " + memory.error().Message())});
  return std::move(*memory);
}

std::filesystem::path TemporarySibling(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

Result<void> WriteStateFile(const std::filesystem::path& path, const AlertMemory& memory) {
  const std::string content = EncodeAlertMemory(memory);
  const std::filesystem::path temp = TemporarySibling(path);
  // One fixed name: a write that a crash cut short is replaced by the next, never left to pile up.
  // Whatever is at the name goes first, and the file is made anew: a link planted there loses its
  // name, never its target's content.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(fileError("remove", temp, errno));
  files::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (fd.get() < 0) return Fail(fileError("write", temp, errno));
  const auto abandon = [&](std::string_view op) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(fileError(op, temp, err));
  };
  for (std::string_view rest = content; !rest.empty();) {
    const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  if (::fsync(fd.get()) != 0) return abandon("sync");
  if (::close(fd.release()) != 0) return abandon("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(fileError("rename to", path, err));
  }
  // The rename itself must reach the disk, or a power cut could bring the old memory back.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(fileError("open the folder", folder, errno));
  if (::fsync(dir.get()) != 0) return Fail(fileError("sync the folder", folder, errno));
  return {};
}

}  // namespace kelvaro::state
