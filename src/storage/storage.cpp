/*
 * Reads and rewrites the two JSON list files. Reads go through readList, which sorts failures into
 * a Problem, and each public method decides which of those are errors. Saves build a ListFile for
 * their data file and call one of its steps, which locks, reads again where it needs the present
 * list, and replaces the file whole. Plain reads take no lock and count on that replacement being
 * atomic. Nothing is cached between calls.
 */
#include "storage/storage.h"

#include <algorithm>
#include <cerrno>

#include "common/files.h"

namespace kelvaro::storage {
namespace {

// Why a list could not be read: the file is missing, is empty (0 bytes), lists no record, or
// something else failed.
enum class Problem { kMissing, kEmptyFile, kNoRecords, kOther };
// The error is handed on only for kOther; for the other three problems the callers choose their
// own text or an empty list.
struct ReadFailure {
  Problem problem;
  Error error;
};

// Decodes the whole text of one data file.
template <class T>
using ListDecoder = Result<std::vector<T>> (*)(std::string_view);

template <class T>
std::expected<std::vector<T>, ReadFailure> readList(const std::filesystem::path& path, ListDecoder<T> decode) {
  int err = 0;
  const auto content = files::ReadWholeFile(path, &err);
  if (!content) return std::unexpected(ReadFailure{err == ENOENT ? Problem::kMissing : Problem::kOther, content.error()});
  // Tested before decoding, so that a 0-byte file is told apart from a document such as "[]" or
  // "null" that decodes to no records.
  if (content->empty()) return std::unexpected(ReadFailure{Problem::kEmptyFile, Error("")});
  auto list = decode(*content);
  if (!list) return std::unexpected(ReadFailure{Problem::kOther, list.error()});
  if (list->empty()) return std::unexpected(ReadFailure{Problem::kNoRecords, Error("")});
  return std::move(*list);
}

// The list that a save appends to: empty for a missing file or one without records.
template <class T>
Result<std::vector<T>> readForSave(const std::filesystem::path& path, ListDecoder<T> decode) {
  auto list = readList(path, decode);
  if (list) return std::move(*list);
  // An unreadable or undecodable file must stop the save; taken as empty, it would be replaced by
  // a list with just the new record.
  if (list.error().problem == Problem::kOther) return std::unexpected(list.error().error);
  return std::vector<T>{};
}

// The read-modify-write steps of one data file, each under the exclusive lock of the folder.
template <class T>
struct ListFile {
  // Callers fill these by position: data file, lock file, decoder, encoder. Both lists are given
  // the same lock file, so a template save and a subscription save exclude each other too.
  std::filesystem::path path;
  std::filesystem::path lockPath;
  ListDecoder<T> decode;
  std::string (*encode)(const std::vector<T>&);

  // Appends `record` to the list; `admit`, when given, sees the list first and may refuse.
  Result<void> append(const T& record, Result<void> (*admit)(const std::vector<T>&, const T&) = nullptr) const {
    // Held from before the read until the method returns. Without it two appends could both read
    // [A] and write [A, B] and [A, C], and the later write would lose the other's record.
    const auto lock = files::FileLock::Acquire(lockPath);
    if (!lock) return std::unexpected(lock.error());
    auto list = readForSave(path, decode);
    if (!list) return std::unexpected(list.error());
    if (admit != nullptr) {
      if (auto admitted = admit(*list, record); !admitted) return admitted;
    }
    list->push_back(record);
    return files::ReplaceFile(path, encode(*list));
  }

  // Replaces the list without looking at what the file holds, so records added since the caller's
  // read are dropped; rewriteIfUnchanged is the step that compares first.
  Result<void> rewrite(const std::vector<T>& list) const {
    const auto lock = files::FileLock::Acquire(lockPath);
    if (!lock) return std::unexpected(lock.error());
    return files::ReplaceFile(path, encode(list));
  }

  // Compares what the file decodes to, so that a hand-written file (spaces, other key case) that
  // holds the same records counts as unchanged.
  Result<void> rewriteIfUnchanged(const std::vector<T>& seen, const std::vector<T>& updated,
                                 std::string_view nothingDone = "nothing was removed") const {
    const auto lock = files::FileLock::Acquire(lockPath);
    if (!lock) return std::unexpected(lock.error());
    auto current = readForSave(path, decode);
    if (!current) return std::unexpected(current.error());
    // If the caller saw [A, B] and the file now holds [A, B, C], writing `updated` would drop C,
    // so it is refused. A missing or empty file counts as the empty list here and matches an empty
    // `seen`.
    if (*current != seen) {
      return Fail(path.filename().string() + " was changed by someone else meanwhile; " + std::string(nothingDone) +
                  ", try again");
    }
    return files::ReplaceFile(path, encode(updated));
  }
};

}  // namespace

Result<std::vector<Subscription>> Storage::ReadSubscriptions() const {
  auto list = readList(SubscriptionsPath(), DecodeSubscriptions);
  if (list) return std::move(*list);
  if (list.error().problem == Problem::kOther) return std::unexpected(list.error().error);
  return Fail(std::string(kNoSubscriptionsText));
}

Result<std::vector<Subscription>> Storage::ReadSubscriptionsAllowingNone() const {
  auto list = readList(SubscriptionsPath(), DecodeSubscriptions);
  if (list) return std::move(*list);
  switch (list.error().problem) {
    case Problem::kNoRecords: return std::vector<Subscription>{};
    case Problem::kMissing:
    case Problem::kEmptyFile: return Fail(std::string(kNoSubscriptionsText));
    case Problem::kOther: break;
  }
  return std::unexpected(list.error().error);
}

Result<void> Storage::SaveSubscription(const Subscription& subscription) const {
  return ListFile<Subscription>{SubscriptionsPath(), lockPath(), DecodeSubscriptions, EncodeSubscriptions}.append(
      subscription);
}

Result<void> Storage::RewriteSubscriptions(const std::vector<Subscription>& subscriptions) const {
  return ListFile<Subscription>{SubscriptionsPath(), lockPath(), DecodeSubscriptions, EncodeSubscriptions}.rewrite(
      subscriptions);
}

Result<void> Storage::RewriteSubscriptionsIfUnchanged(const std::vector<Subscription>& seen,
                                                      const std::vector<Subscription>& updated,
                                                      std::string_view nothingDone) const {
  return ListFile<Subscription>{SubscriptionsPath(), lockPath(), DecodeSubscriptions, EncodeSubscriptions}
      .rewriteIfUnchanged(seen, updated, nothingDone);
}

Result<std::vector<SmsTemplate>> Storage::ReadSmsTemplates() const {
  auto list = readList(SmsTemplatesPath(), DecodeSmsTemplates);
  if (list) return std::move(*list);
  switch (list.error().problem) {
    case Problem::kMissing: return Fail("sms templates not found");
    case Problem::kEmptyFile:
    case Problem::kNoRecords: return Fail("sms templates storage is empty");
    case Problem::kOther: break;
  }
  return std::unexpected(list.error().error);
}

// Gives append no `admit`, so a Name that is already stored is added a second time.
Result<void> Storage::SaveSmsTemplate(const SmsTemplate& smsTemplate) const {
  return ListFile<SmsTemplate>{SmsTemplatesPath(), lockPath(), DecodeSmsTemplates, EncodeSmsTemplates}.append(smsTemplate);
}

Result<void> Storage::SaveNewSmsTemplate(const SmsTemplate& smsTemplate) const {
  // Captures nothing, so that it converts to the plain function pointer append takes; the new
  // template comes in as the second argument.
  const auto nameIsNew = [](const std::vector<SmsTemplate>& stored, const SmsTemplate& added) -> Result<void> {
    if (std::ranges::any_of(stored, [&](const SmsTemplate& t) { return t.Name == added.Name; })) {
      return Fail("template with the name '" + added.Name + "' already exists");
    }
    return {};
  };
  return ListFile<SmsTemplate>{SmsTemplatesPath(), lockPath(), DecodeSmsTemplates, EncodeSmsTemplates}.append(
      smsTemplate, nameIsNew);
}

Result<void> Storage::RewriteSmsTemplates(const std::vector<SmsTemplate>& templates) const {
  return ListFile<SmsTemplate>{SmsTemplatesPath(), lockPath(), DecodeSmsTemplates, EncodeSmsTemplates}.rewrite(templates);
}

Result<void> Storage::RewriteSmsTemplatesIfUnchanged(const std::vector<SmsTemplate>& seen,
                                                     const std::vector<SmsTemplate>& updated) const {
  return ListFile<SmsTemplate>{SmsTemplatesPath(), lockPath(), DecodeSmsTemplates, EncodeSmsTemplates}
      .rewriteIfUnchanged(seen, updated);
}

bool Storage::TemplateNameExists(const std::string& name) const {
  const auto templates = ReadSmsTemplates();
  // Read without the lock, so the answer can be out of date by the time a caller acts on it;
  // SaveNewSmsTemplate tests the name again under the lock.
  if (!templates) return false;
  return std::ranges::any_of(*templates, [&](const SmsTemplate& t) { return t.Name == name; });
}

}  // namespace kelvaro::storage
