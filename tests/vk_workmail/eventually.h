#pragma once
// Waiting for something that another thread or process brings about: the condition is looked at every
// few milliseconds, for a minute at the most.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// False when the condition never held within the minute.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
