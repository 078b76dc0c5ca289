/*
 * Compares, prints and reads three-part version numbers, and keeps the product version ready as
 * narrow and wide text. Both texts are made by the stream output operators, so a change of format
 * there shows in them too.
 */
#include "ts_include/ts_version.h"

#include <sstream>

const std::string product_version_string = to_string(product_version);
const std::wstring product_version_wstring = to_wstring(product_version);

// At most one step ahead is accepted: 3.4.5 fits 3.4.2, 3.5.0 fits 3.4.9 and 4.0.0 fits 3.9.9, but
// 3.5.1 does not fit 3.4.9.
bool VersionNumber::is_compatible_with(const VersionNumber& other) const {
  if (major == other.major && minor == other.minor) return patch >= other.patch;
  if (major == other.major && minor == other.minor + 1) return patch == 0;
  if (major == other.major + 1) return minor == 0 && patch == 0;
  return false;
}

std::ostream& operator<<(std::ostream& out, const VersionNumber& version) {
  return out << version.major << '.' << version.minor << '.' << version.patch;
}

std::wostream& operator<<(std::wostream& out, const VersionNumber& version) {
  return out << version.major << out.widen('.') << version.minor << out.widen('.') << version.patch;
}

std::istream& operator>>(std::istream& in, VersionNumber& version) {
  // Numbers pass through this local because a failed extraction stores 0, which would overwrite
  // the caller's field.
  std::uint32_t number = 0;
  char separator = 0;
  if (!(in >> number)) return in;
  version.major = number;
  if (!(in >> separator)) return in;
  if (!(in >> number)) return in;
  version.minor = number;
  if (!(in >> separator)) return in;
  if (!(in >> number)) return in;
  version.patch = number;
  return in;
}

std::string to_string(const VersionNumber& version) {
  std::ostringstream out;
  out << version;
  return out.str();
}

std::wstring to_wstring(const VersionNumber& version) {
  std::wostringstream out;
  out << version;
  return out.str();
}

VersionNumber parse_version_number(const std::string& text) {
  // Fields that the text does not reach stay 0: "2.7" gives 2.7.0.
  VersionNumber version{0, 0, 0};
  std::istringstream in(text);
  in >> version;
  return version;
}
