// The entry of the domain walk. Until the walk is part of the library every operation fails here with
// its Error line, so that no caller takes an operation for done.
#include <stdexcept>

#include "ts_include/ts_log.h"
#include "vk_workmail/grpc_client.h"

namespace vk_workmail {

void GrpcClient::run() {
  const int operation = context ? static_cast<int>(context->get_operation()) : 0;
  try {
    if (!context) throw std::invalid_argument("context is empty");
    if (operation == not_set) throw std::invalid_argument("operation is not set");
    throw std::logic_error("the domain walk is not available in this build");
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::GrpcClient::run()" << ": Operation " << operation
                           << " on domain failed due to: " << e.what() << std::endl;
    throw;
  }
}

}  // namespace vk_workmail
