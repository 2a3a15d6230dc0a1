#pragma once

// The kinds of alert the alert service names in a region record's active alerts, and sets of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::region {

// One kind of alert. The first five are the names the alert service uses; kUnnamed stands for an
// alert of any other name, of no name, and for a record that lists no alert at all. The order is
// the one in which types are listed and texted.
enum class AlertType : uint8_t { kAir, kArtillery, kUrbanFights, kChemical, kNuclear, kUnnamed };

inline constexpr size_t kAlertTypeCount = 6;

// Every type, kUnnamed last.
inline constexpr std::array<AlertType, kAlertTypeCount> kAlertTypes = {
    AlertType::kAir,      AlertType::kArtillery, AlertType::kUrbanFights,
    AlertType::kChemical, AlertType::kNuclear,   AlertType::kUnnamed};

// A type the alert service names: its name as the service writes it, and how people call it.
struct NamedAlertType {
  AlertType Type;
  std::string_view Name;       // "AIR"
  std::string_view Ukrainian;  // "Повітряна тривога"
  std::string_view English;    // "Air raid alert"
};

// The types the alert service names, in the order of AlertType.
inline constexpr std::array<NamedAlertType, kAlertTypeCount - 1> kNamedAlertTypes = {{
    {AlertType::kAir, "AIR", "Повітряна тривога", "Air raid alert"},
    {AlertType::kArtillery, "ARTILLERY", "Загроза артобстрілу", "Threat of artillery shelling"},
    {AlertType::kUrbanFights, "URBAN_FIGHTS", "Загроза вуличних боїв", "Threat of street fighting"},
    {AlertType::kChemical, "CHEMICAL", "Хімічна загроза", "Chemical threat"},
    {AlertType::kNuclear, "NUCLEAR", "Радіаційна загроза", "Radiation threat"},
}};

// The type that `name` names, byte for byte ("AIR"; "air" and "AIR " name none); none for any other
// text, "UNKNOWN" included.
std::optional<AlertType> FindNamedAlertType(std::string_view name);

// The type's name as the service writes it; "UNKNOWN" for kUnnamed.
std::string_view AlertTypeName(AlertType type);

// A set of alert types. Holds at most the six types, whatever a peer sends.
class AlertTypeSet {
 public:
  constexpr AlertTypeSet() = default;
  constexpr AlertTypeSet(std::initializer_list<AlertType> types) {
    for (const AlertType type : types) Insert(type);
  }

  constexpr void Insert(AlertType type) { bits_ |= bit(type); }
  constexpr void Erase(AlertType type) { bits_ &= static_cast<uint8_t>(~bit(type)); }
  constexpr bool Contains(AlertType type) const { return (bits_ & bit(type)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  // The types of this set that `other` does not hold.
  constexpr AlertTypeSet Minus(AlertTypeSet other) const {
    return fromBits(static_cast<uint8_t>(bits_ & ~other.bits_));
  }
  constexpr AlertTypeSet Union(AlertTypeSet other) const { return fromBits(bits_ | other.bits_); }
  // The members in the order of AlertType.
  std::vector<AlertType> Types() const;

  friend constexpr bool operator==(AlertTypeSet, AlertTypeSet) = default;

 private:
  static constexpr uint8_t bit(AlertType type) { return static_cast<uint8_t>(1u << static_cast<unsigned>(type)); }
  static constexpr AlertTypeSet fromBits(uint8_t bits) {
    AlertTypeSet set;
    set.bits_ = bits;
    return set;
  }

  uint8_t bits_ = 0;
};

// The members' names in the order of AlertType, joined by ","; "" for the empty set.
std::string AlertTypeNames(AlertTypeSet types);

// How many regions stand under each type, indexed by the type's value.
using AlertTypeCounts = std::array<size_t, kAlertTypeCount>;

}  // namespace kelvaro::region
