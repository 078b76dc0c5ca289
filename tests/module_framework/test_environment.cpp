// Every test of this binary runs with the installation root in a temporary directory, so that the
// logger's configuration file and any fixed path land there.
#include "test_support/environment.h"
#include "test_support/root.h"

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new test_support::RootEnvironment);

}  // namespace
