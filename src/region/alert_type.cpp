/*
 * Translates between alert types and names by scanning the fixed table kNamedAlertTypes, and lists
 * a set by testing each entry of kAlertTypes, whose order therefore decides the order of the
 * listed types and joined names.
 */
#include "region/alert_type.h"

namespace kelvaro::region {

std::optional<AlertType> FindNamedAlertType(std::string_view name) {
  for (const NamedAlertType& named : kNamedAlertTypes) {
    if (named.Name == name) return named.Type;
  }
  return std::nullopt;
}

std::string_view AlertTypeName(AlertType type) {
  for (const NamedAlertType& named : kNamedAlertTypes) {
    if (named.Type == type) return named.Name;
  }
  // Reached for kUnnamed, which has no row in the table.
  return "UNKNOWN";
}

std::vector<AlertType> AlertTypeSet::Types() const {
  std::vector<AlertType> types;
  for (const AlertType type : kAlertTypes) {
    if (Contains(type)) types.push_back(type);
  }
  return types;
}

std::string AlertTypeNames(AlertTypeSet types) {
  std::string names;
  for (const AlertType type : types.Types()) {
    if (!names.empty()) names += ',';
    names += AlertTypeName(type);
  }
  return names;
}

}  // namespace kelvaro::region
