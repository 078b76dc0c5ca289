// Checks shared by the hash functions of selectable size (internal).
#pragma once

#include <cstddef>

namespace ts_crypto::detail {

// Throws std::runtime_error unless bits is 256 or 512.
void check_hash_size(size_t bits);

}  // namespace ts_crypto::detail
