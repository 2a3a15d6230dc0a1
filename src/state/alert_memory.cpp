/*
 * Keeps remembered alert regions in memory and stores them as a JSON state file. RegionSet pairs a
 * sequence of entries, which fixes the order, with an index by id that refuses duplicates. Writing
 * goes from AlertMemory through EncodeAlertMemory() to a temporary file that is synced and then
 * renamed over the old one. Reading goes through DecodeAlertMemory(), which takes two formats,
 * checks the regions one by one and gives either a whole memory or an error, never a partial
 * result.
 */
#include "state/alert_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/files.h"
#include "common/wire/json.h"
#include "common/time/utc_time.h"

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
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // control characters below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "holds a control character";
  }
  return {};
}

// Takes the error number as an argument because errno may change before the text is built, for
// instance through a clean-up call.
std::string fileError(std::string_view op, const std::filesystem::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

RegionSet::RegionSet(std::initializer_list<std::string> ids) {
  for (const std::string& id : ids) Insert(id);
}

// Inserts the entries one by one instead of copying the members: the index holds iterators into
// its own set's entries, and copied ones would still point into `other`.
RegionSet::RegionSet(const RegionSet& other) {
  for (const RegionEntry& entry : other) Insert(entry);
}

RegionSet& RegionSet::operator=(const RegionSet& other) {
  // Without this check, Clear() would empty the source of a self-assignment before it was copied.
  if (this == &other) return *this;
  Clear();
  for (const RegionEntry& entry : other) Insert(entry);
  return *this;
}

const RegionEntry* RegionSet::Find(std::string_view id) const {
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : &*found->second;
}

// Gives false and leaves the set as it was when the id is already there; the types of the existing
// entry are not merged or replaced. The index keeps an iterator to the new entry, so entries_ must
// be a container whose iterators survive later insertions and the removal of other entries.
bool RegionSet::Insert(RegionEntry entry) {
  if (index_.contains(entry.Id)) return false;
  entries_.push_back(std::move(entry));
  const auto added = std::prev(entries_.end());
  index_.emplace(added->Id, added);
  return true;
}

// Replaces the types of a known region and keeps its place in the order; an empty optional removes
// the restriction to listed types from the entry. An unknown id is not added.
bool RegionSet::SetTypes(std::string_view id, std::optional<region::AlertTypeSet> types) {
  const auto found = index_.find(id);
  if (found == index_.end()) return false;
  found->second->Types = types;
  return true;
}

bool RegionSet::Erase(std::string_view id) {
  const auto found = index_.find(id);
  if (found == index_.end()) return false;
  // Copied out first, because erasing the index element destroys the iterator stored in it.
  const auto entry = found->second;
  index_.erase(found);
  entries_.erase(entry);
  return true;
}

void RegionSet::Clear() {
  index_.clear();
  entries_.clear();
}

std::vector<std::string> RegionSet::Ids() const {
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const RegionEntry& entry : entries_) ids.push_back(entry.Id);
  return ids;
}

namespace {

OrderedJson encodeRegions(const RegionSet& regions) {
  OrderedJson list = OrderedJson::array();
  for (const RegionEntry& entry : regions) {
    OrderedJson item{{"id", entry.Id}};
    // A region without a type set gets no "types" key at all, and decodeEntry() turns the missing
    // key back into an empty optional.
    if (entry.Types) {
      OrderedJson types = OrderedJson::array();
      for (const region::AlertType type : entry.Types->Types()) types.push_back(region::AlertTypeName(type));
      item["types"] = std::move(types);
    }
    list.push_back(std::move(item));
  }
  return list;
}

// The "types" of a region: distinct names of known types, at least one; `where` names the region.
Result<region::AlertTypeSet> decodeTypes(const Json& value, const std::string& where) {
  // Six names at most, so a longer list is refused before any of it is looked at.
  if (!value.is_array() || value.empty() || value.size() > region::kAlertTypeCount) {
    return Fail(where + " has \"types\" that are not a list of 1 to " + std::to_string(region::kAlertTypeCount) +
                " type names");
  }
  region::AlertTypeSet types;
  for (const Json& name : value) {
    // A value that is not a string goes straight to the "not found" result, as get_ref would throw
    // on it. Strings are compared with the name of each known type.
    const auto known = !name.is_string() ? region::kAlertTypes.end()
                                         : std::ranges::find(region::kAlertTypes, name.get_ref<const std::string&>(),
                                                             region::AlertTypeName);
    if (known == region::kAlertTypes.end()) {
      return Fail(where + " has \"types\" with " + (name.is_string() ? "an unknown type name" : "a name that is not a text"));
    }
    if (types.Contains(*known)) return Fail(where + " has \"types\" that repeat " + std::string(region::AlertTypeName(*known)));
    types.Insert(*known);
  }
  return types;
}

// One region of a list; `where` names it in a refusal. Format 1 lists bare ids, format 2 objects
// whose keys are all known, so that a memory written by a later version is never half understood.
Result<RegionEntry> decodeEntry(const Json& item, int64_t format, const std::string& where) {
  // In format 1 the item itself is the id; in format 2 the pointer moves on to the "id" member, so
  // that the checks below serve both.
  const Json* id = &item;
  std::optional<region::AlertTypeSet> types;
  if (format >= 2) {
    if (!item.is_object()) return Fail(where + " is not an object");
    for (const auto& [key, value] : item.items()) {
      // The key comes from the file and may be long, so the error shows at most 40 bytes of it.
      if (key != "id" && key != "types") return Fail(where + " has the unknown key \"" + key.substr(0, 40) + "\"");
    }
    const auto found = item.find("id");
    if (found == item.end()) return Fail(where + " has no \"id\"");
    id = &*found;
    if (const auto listed = item.find("types"); listed != item.end()) {
      auto decoded = decodeTypes(*listed, where);
      if (!decoded) return std::unexpected(decoded.error());
      types = *decoded;
    }
  }
  if (!id->is_string()) return Fail(where + (format >= 2 ? " has an \"id\" that is not a text" : " is not a text"));
  const std::string& text = id->get_ref<const std::string&>();
  if (const std::string_view problem = idProblem(text); !problem.empty()) {
    return Fail(where + (format >= 2 ? " has an \"id\" that " : " ") + std::string(problem));
  }
  return RegionEntry{text, types};
}

// The list named `key` of `object`: distinct regions, at most kMaxRemembered.
Result<RegionSet> decodeRegions(const Json& object, const std::string& key, int64_t format) {
  const auto list = object.find(key);
  if (list == object.end() || !list->is_array()) return Fail("\"" + key + "\" is missing or not a list");
  // Checked before any item is decoded, so an oversized list costs no further work.
  if (list->size() > kMaxRemembered) {
    return Fail("\"" + key + "\" holds " + std::to_string(list->size()) + " regions, more than " +
                std::to_string(kMaxRemembered));
  }
  RegionSet regions;
  for (size_t i = 0; i < list->size(); ++i) {
    // Items are counted from 1 in errors: index 0 of "alerts" is reported as "alerts" item 1.
    const std::string where = "\"" + key + "\" item " + std::to_string(i + 1);
    auto entry = decodeEntry((*list)[i], format, where);
    if (!entry) return std::unexpected(entry.error());
    // Insert() takes the entry by value, so it is moved from even when it is refused as a
    // duplicate; the error text needs this copy.
    const std::string id = entry->Id;
    if (!regions.Insert(std::move(*entry))) return Fail(where + " repeats region " + id);
  }
  return regions;
}

}  // namespace

// Writes the current format whatever format the memory was read from, so a format 1 file is
// upgraded by its next write.
std::string EncodeAlertMemory(const AlertMemory& memory) {
  const OrderedJson object = {{"format", kStateFormat},
                              {"confirmedAt", UtcText(memory.ConfirmedAt)},
                              {"alerts", encodeRegions(memory.Alerts)},
                              {"pending", encodeRegions(memory.Pending)}};
  return json::Encode(object) + "\n";
}

Result<AlertMemory> DecodeAlertMemory(std::string_view text) {
  // Measured on the raw text, before a tree is built from it. A valid file needs only four levels:
  // the object, a list, a region and its types.
  if (json::NestingDepth(text) > 8) return Fail("not a state file: nested too deep");
  auto parsed = json::Parse(text);
  if (!parsed) return Fail("not JSON: " + parsed.error().Message());
  const Json& object = *parsed;
  if (!object.is_object()) return Fail("not a state file: the text is not a JSON object");

  const auto format = object.find("format");
  if (format == object.end()) return Fail("not a state file: it has no \"format\"");
  // A "format" that is not an integer, such as "2" in quotes or 2.0, becomes 0 and is refused
  // below, where the error shows the value found.
  const int64_t version = format->is_number_integer() ? format->get<int64_t>() : 0;
  if (version != 1 && version != kStateFormat) {
    return Fail("format " + format->dump() + " is not one this version reads (1 or " + std::to_string(kStateFormat) +
                ")");
  }

  AlertMemory memory;
  const auto confirmed = object.find("confirmedAt");
  if (confirmed == object.end() || !confirmed->is_string()) return Fail("\"confirmedAt\" is missing or not a text");
  auto when = ParseUtcText(confirmed->get_ref<const std::string&>());
  if (!when) return Fail("\"confirmedAt\": " + when.error().Message());
  memory.ConfirmedAt = *when;

  auto alerts = decodeRegions(object, version == 1 ? "alertRegionIds" : "alerts", version);
  if (!alerts) return std::unexpected(alerts.error());
  memory.Alerts = std::move(*alerts);
  // Format 1 has no list of pending regions, so Pending stays empty.
  if (version == 1) return memory;
  auto pending = decodeRegions(object, "pending", version);
  if (!pending) return std::unexpected(pending.error());
  memory.Pending = std::move(*pending);
  return memory;
}

std::expected<AlertMemory, ReadFailure> ReadStateFile(const std::filesystem::path& path) {
  int errnum = 0;
  auto file = files::ReadSmallFile(path, kMaxStateFileBytes, &errnum);
  if (!file) {
    // A file that does not exist is told apart from one that cannot be read or decoded, so the
    // caller can treat a first start differently from a damaged memory.
    const ReadProblem problem = errnum == ENOENT ? ReadProblem::kMissing : ReadProblem::kUnusable;
    return std::unexpected(ReadFailure{problem, Error(path.string() + " " + file.error().Message())});
  }
  auto memory = DecodeAlertMemory(file->content);
  if (!memory) return std::unexpected(ReadFailure{ReadProblem::kUnusable, Error(path.string() + ": " + memory.error().Message())});
  return std::move(*memory);
}

// The temporary file lies in the same folder, as rename() cannot move a file across file systems.
// The suffix is added to the whole name: "state.json" becomes "state.json.tmp".
std::filesystem::path TemporarySibling(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

// Replaces the file in one step: until the rename, `path` keeps its old content, and a failure
// before that leaves it untouched.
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
    // Saved before unlink(), which may overwrite errno with its own result.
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
    // write() may take only part of the data: if 4096 of 10000 bytes were written, the loop goes
    // on with the remaining 5904.
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  // The content has to be on disk before the rename; otherwise a power cut could leave the new
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon("sync");
  // Closed by hand because close() can still report a write error, which a destructor would lose;
  // release() gives up ownership so that the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return abandon("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(fileError("rename to", path, err));
  }
  // The rename itself must reach the disk, or a power cut could bring the old memory back.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // From here on the new content already stands under `path`, so an error means that its survival
  // of a power cut is unconfirmed, not that the old memory is still there.
  files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(fileError("open the folder", folder, errno));
  if (::fsync(dir.get()) != 0) return Fail(fileError("sync the folder", folder, errno));
  return {};
}

}  // namespace kelvaro::state
