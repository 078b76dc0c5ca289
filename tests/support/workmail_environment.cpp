/*
 * Registers the temporary root and then the TLS environment before main runs; GoogleTest sets them
 * up in this order, tears them down in reverse.
 */
#include "test_support/environment.h"
#include "test_support/log_capture.h"
#include "test_support/root.h"
#include "test_support/tls_support.h"

namespace {
[[maybe_unused]] ::testing::Environment* const root_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::RootEnvironment);
[[maybe_unused]] ::testing::Environment* const tls_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::TlsEnvironment);
}  // namespace
