#pragma once
// The base of every unit of WorkMail work (the domain, a user, each kind of entity): it holds the
// unit's context and runs the operation that the shared Context names.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vk_workmail/context.h"

namespace vk_workmail {

template <class Ctx>
class BaseEntity {
 public:
  explicit BaseEntity(std::shared_ptr<Ctx> context) : context(std::move(context)) {}
  virtual ~BaseEntity() = default;
  BaseEntity(const BaseEntity&) = delete;
  BaseEntity& operator=(const BaseEntity&) = delete;

  // Checks the context chain and dispatches on the Context's operation; every exception of the
  // operation goes to the caller.
  void execute() {
    if (!is_context_complete()) throw std::invalid_argument("the context is incomplete");
    switch (context->get_operation()) {
      case EOperation::full_backup:
        full_backup();
        return;
      case EOperation::full_restore:
        full_restore();
        return;
      case EOperation::incremental_backup:
        incremental_backup();
        return;
      case EOperation::granular_restore:
        granular_restore();
        return;
      default:
        break;
    }
    throw std::runtime_error("invalid operation: " +
                             std::to_string(static_cast<int>(context->get_operation())));
  }

  virtual void full_backup() = 0;
  virtual void full_restore() = 0;
  // What changed since the Context's start time.
  virtual void incremental_backup() = 0;
  // What the restore parameters select.
  virtual void granular_restore() = 0;
  // True when the own context and every parent context up to the Context are present.
  virtual bool is_context_complete() = 0;
  // Writes what the entity gathered into its files of the data tree.
  virtual void serialize() = 0;
  // Reads the entity's files of the data tree back into its context.
  virtual void deserialize() = 0;

 protected:
  std::shared_ptr<Ctx> context;
};

}  // namespace vk_workmail
