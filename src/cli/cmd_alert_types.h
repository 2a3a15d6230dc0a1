#pragma once

#include <cstdint>

#include "common/error.h"

namespace kelvaro::cli_utils {
class Console;
}
namespace kelvaro::storage {
class Storage;
}

namespace kelvaro::cli {

// `types N`: the texts by alert type of subscription `number` (1-based, as `monitor` lists them):
// its region lines, then "Templates by alert type:" and the texts, or "No templates by alert type".
// Fails with the read error of storage.data or "invalid record number".
[[nodiscard]] Result<void> AlertTypeTexts(cli_utils::Console& console, const storage::Storage& storage, int64_t number);

// `types set N`: asks for an alert type from the list of the types the alert service names, then for
// the template of its alarm and of its clear (numbers of the `template` listing, 0 for none), and
// gives subscription `number` exactly these texts for that type (0 removes that one), replacing what
// it had for the type. Fails, with nothing written, with the read errors of the two files, "invalid
// record number", "invalid alert type index", "invalid template index", "no template chosen" (0 for
// both), or when storage.data changed since it was read.
[[nodiscard]] Result<void> AlertTypeTextsSet(cli_utils::Console& console, const storage::Storage& storage,
                                             int64_t number);

// `types remove N`: asks which of the types that subscription `number` has texts for, shows that
// type's texts and removes them when the answer is exactly "y"; any other answer changes nothing and
// is no error. Fails with the read error, "invalid record number", "subscription <N> has no templates
// by alert type", "invalid alert type index", or when storage.data changed since it was read (then
// nothing is removed).
[[nodiscard]] Result<void> AlertTypeTextsRemove(cli_utils::Console& console, const storage::Storage& storage,
                                                int64_t number);

}  // namespace kelvaro::cli
