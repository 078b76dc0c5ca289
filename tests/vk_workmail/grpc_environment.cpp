// Holds the gRPC library for the whole test binary and takes it down before the process ends, so that
// no clean-up of gRPC's own threads is still running when the leak check looks.
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "fake_workmail/server.h"

namespace {

class GrpcLibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { grpc_init(); }
  void TearDown() override { fake_workmail::shut_down_grpc(); }
};

[[maybe_unused]] ::testing::Environment* const grpc_environment =
    ::testing::AddGlobalTestEnvironment(new GrpcLibraryEnvironment);

}  // namespace
