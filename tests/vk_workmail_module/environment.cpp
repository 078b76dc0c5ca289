/*
 * Registers the root test environment during static initialisation, before any test runs.
 */
#include "../vk_workmail/test_support.h"

namespace {
[[maybe_unused]] ::testing::Environment* const root_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::RootEnvironment);
}  // namespace
