/*
 * Sorts accelerator cards into pools by vendor and reads a card's number from its unit id.
 * `boxPool` first rules out cards by role and kind and then takes the name from `vendorOf`, so the
 * pool name is the vendor name. The functions keep no state, and they report an unknown vendor or
 * number by an empty or zero result instead of throwing.
 */
#include "box_pools.h"

#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

namespace zentrik {
namespace {

constexpr std::pair<std::string_view, std::string_view> kPciVendors[] = {
    {"10de", "nvidia"}, {"1002", "amd"}, {"1022", "amd"}, {"8086", "intel"}};

// The result is a view into the caller's text. Leading blanks must go, or the search for the first
// space in vendorOf would yield an empty word.
std::string_view trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

// An id such as "pci-10de-2684" gives the piece "10de" and thus nvidia. A PCI id missing from the
// table falls through to the model, where "Intel(R) Arc" becomes "intel", the same spelling as in
// the table.
std::string vendorOf(const TargetDevice& device) {
  if (device.id.starts_with("pci-")) {
    const std::string_view rest = std::string_view(device.id).substr(4);
    const std::string_view piece = rest.substr(0, rest.find('-'));
    for (const auto& [id, vendor] : kPciVendors)
      if (piece == id) return std::string(vendor);
  }
  const std::string_view model = trimmed(device.model);
  if (model.empty()) return "";
  std::string word(model.substr(0, model.find(' ')));
  for (size_t at = word.find("(R)"); at != std::string::npos; at = word.find("(R)"))
    word.erase(at, 3);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

std::optional<std::string> boxPool(const std::string& role,
                                   const std::optional<TargetDevice>& device) {
  if (role == "cpu" || !device) return std::nullopt;
  if (role == "gpu" && device->kind != "dgpu") return std::nullopt;
  std::string vendor = vendorOf(*device);
  if (vendor.empty()) return std::nullopt;
  return vendor;
}

int64_t cardNo(const std::string& unit) {
  const size_t hash = unit.rfind('#');
  if (hash == std::string::npos) return 0;
  const char* begin = unit.data() + hash + 1;
  const char* end = unit.data() + unit.size();
  int64_t number = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, number);
  // The whole rest must be a number: "gpu#12" gives 12, while "gpu#12a", "gpu#" and a number too
  // large for 64 bits give 0.
  return ec == std::errc() && ptr == end && begin != end ? number : 0;
}

}  // namespace zentrik
