#include "vk_workmail/context.h"

namespace vk_workmail {

Context::Context(ConnectionSettings value) : settings(std::move(value)) {}

}  // namespace vk_workmail
