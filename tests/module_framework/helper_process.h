#pragma once
// The test helper program as a child process: its standard input and output are pipes of the test.
#include <string>
#include <vector>

#include "test_support/child.h"

class HelperProcess : public test_support::Child {
 public:
  explicit HelperProcess(const std::vector<std::string>& arguments) : Child(command(arguments), pipes()) {}

 private:
  static std::vector<std::string> command(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = arguments;
    words.insert(words.begin(), MODULE_FRAMEWORK_HELPER);
    return words;
  }
  static test_support::ChildOptions pipes() {
    test_support::ChildOptions options;
    options.input_pipe = true;
    options.output_pipe = true;
    return options;
  }
};
