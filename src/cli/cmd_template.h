#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace kelvaro::cli_utils {
class Console;
}
namespace kelvaro::storage {
class Storage;
}

namespace kelvaro::cli {

// `template`: one console line per stored template, numbered from 1 (the number, a tab, Name, a
// tab, Title, a tab, Message). Fails with the read error of templates.conf, unchanged ("sms
// templates not found", "sms templates storage is empty", ...).
[[nodiscard]] Result<void> Templates(cli_utils::Console& console, const storage::Storage& storage);

// `template add`: asks for a name and a message and appends the template with `title` as its Title
// (the sender name of the provider that is first now). Fails with "name is empty", "template with
// the name '<name>' already exists" or "message is empty" before anything is written, or with the
// save's error (a templates.conf that cannot be read or decoded is left untouched; a name that
// another command added meanwhile is refused as above, under the same lock as the write).
[[nodiscard]] Result<void> TemplatesAdd(cli_utils::Console& console, const storage::Storage& storage,
                                        std::string_view title);

// `template remove`: shows template `number` (1-based, as listed) and removes it when the answer is
// exactly "y"; any other answer changes nothing and is no error. Fails with "invalid record number"
// for a number outside the list, with the read or write error, or when templates.conf changed
// since it was read (then nothing is removed).
[[nodiscard]] Result<void> TemplateRemove(cli_utils::Console& console, const storage::Storage& storage,
                                          int64_t number);

}  // namespace kelvaro::cli
