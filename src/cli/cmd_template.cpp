#include "cli/cmd_template.h"

#include <string>
#include <vector>

#include "cli/cli_internal.h"
#include "cli_utils/utils.h"
#include "storage/storage.h"

namespace kelvaro::cli {

using storage::SmsTemplate;

std::string templateLine(size_t number, const SmsTemplate& smsTemplate) {
  return std::to_string(number) + "\t" + smsTemplate.Name + "\t" + smsTemplate.Title + "\t" + smsTemplate.Message;
}

void printTemplates(cli_utils::Console& console, const std::vector<SmsTemplate>& templates) {
  for (size_t i = 0; i < templates.size(); ++i) console.Line(templateLine(i + 1, templates[i]));
}

Result<void> Templates(cli_utils::Console& console, const storage::Storage& storage) {
  const auto templates = storage.ReadSmsTemplates();
  if (!templates) return std::unexpected(templates.error());
  printTemplates(console, *templates);
  return {};
}

Result<void> TemplatesAdd(cli_utils::Console& console, const storage::Storage& storage, std::string_view title) {
  console.Text("Enter new template name:\n");
  // Not trimmed: "alarm " and "alarm" are two names.
  std::string name = console.KeyboardReadString();
  if (name.empty()) return Fail("name is empty");
  // Asked at once, so that nobody types a message in vain; asked again under the lock of the save.
  if (storage.TemplateNameExists(name)) return Fail("template with the name '" + name + "' already exists");

  console.Text("Enter new template message:\n");
  std::string message = console.KeyboardReadString();
  if (message.empty()) return Fail("message is empty");

  const SmsTemplate smsTemplate{std::move(name), std::string(title), std::move(message)};
  // Another command may have added the name while the message was typed: the save tests it again.
  if (auto saved = storage.SaveNewSmsTemplate(smsTemplate); !saved) return saved;
  console.Text("Template saved successfully\n");
  return {};
}

Result<void> TemplateRemove(cli_utils::Console& console, const storage::Storage& storage, int64_t number) {
  const auto templates = storage.ReadSmsTemplates();
  if (!templates) return std::unexpected(templates.error());
  if (number < 1 || static_cast<uint64_t>(number) > templates->size()) return Fail("invalid record number");
  const size_t index = static_cast<size_t>(number) - 1;

  console.Text("Are you really want to remove following item?(enter 'y' or 'n')\n");
  console.Line(templateLine(index + 1, (*templates)[index]));
  if (console.KeyboardReadString() != "y") return {};

  std::vector<SmsTemplate> updated = *templates;
  updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(index));
  // Against the list that was shown: a template added or removed meanwhile must not be lost.
  if (auto written = storage.RewriteSmsTemplatesIfUnchanged(*templates, updated); !written) return written;
  console.Line("Template removed successfully");
  return {};
}

}  // namespace kelvaro::cli
