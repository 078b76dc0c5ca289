// The entry of every walk: a new domain on the client's context, dispatched on the context's operation.
#include <stdexcept>

#include "ts_include/ts_log.h"
#include "vk_workmail/domain.h"
#include "vk_workmail/grpc_client.h"

namespace vk_workmail {

void GrpcClient::run() {
  const int operation = context ? static_cast<int>(context->get_operation()) : 0;
  try {
    if (!context) throw std::invalid_argument("context is empty");
    if (operation == not_set) throw std::invalid_argument("operation is not set");
    Domain domain(context);
    domain.execute();
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "void vk_workmail::GrpcClient::run()"
                           << ": Operation " << operation << " on domain failed due to: " << e.what()
                           << std::endl;
    throw;
  }
}

}  // namespace vk_workmail
