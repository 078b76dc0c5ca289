/*
 * Registers the root and then the TLS environment during static initialization; GoogleTest owns
 * both and sets them up in that order.
 */
#include "test_support.h"
#include "tls_support.h"

namespace {
[[maybe_unused]] ::testing::Environment* const root_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::RootEnvironment);
[[maybe_unused]] ::testing::Environment* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::TlsEnvironment);
}  // namespace
