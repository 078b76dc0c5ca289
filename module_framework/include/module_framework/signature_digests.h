#pragma once
// The digest names a signature check may be asked for (option --sign_hash). openssl takes the name as an
// option of its own, so a name outside this list could turn the check into something else, such as a
// help text that ends with success.
#include <string>
#include <vector>

namespace signature_digests {

// The names, in lower case as openssl knows them.
const std::vector<std::string>& allowed_names();
// Whether name is one of them (exactly).
bool is_allowed(const std::string& name);

}  // namespace signature_digests
