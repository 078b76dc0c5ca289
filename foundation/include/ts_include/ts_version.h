#pragma once
// A three-part version number major.minor.patch.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

struct VersionNumber {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t patch;

  // True for the same minor release at the same or a later patch, or for exactly the first release of
  // the next minor or the next major version.
  bool is_compatible_with(const VersionNumber& other) const;
};

std::ostream& operator<<(std::ostream& out, const VersionNumber& version);
std::wostream& operator<<(std::wostream& out, const VersionNumber& version);
// Reads major, any one separator character, minor, separator, patch; a field is stored only when its
// number was read, and reading stops at the first failure.
std::istream& operator>>(std::istream& in, VersionNumber& version);

std::string to_string(const VersionNumber& version);
std::wstring to_wstring(const VersionNumber& version);
// Never fails: the fields that could not be read stay 0.
VersionNumber parse_version_number(const std::string& text);

// The backup system's own version.
inline constexpr VersionNumber product_version{2, 7, 0};
extern const std::string product_version_string;
extern const std::wstring product_version_wstring;
