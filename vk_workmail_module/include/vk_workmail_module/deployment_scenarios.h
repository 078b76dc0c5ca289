#pragma once
// The names of the four deployment scenarios: the values of the module parameter "deployments_scenario",
// what the restore options offer and what the lines of the restore parameters and of the restore planning
// name. Internal to the module: below both, so that neither calls into the other for them.
#include <string>

#include "vk_workmail/context.h"

struct DeploymentScenarioName {
  vk_workmail::EDeploymentScenario scenario;
  const char* name;
};

// In the order of the restore options.
inline constexpr DeploymentScenarioName deployment_scenario_names[] = {
    {vk_workmail::full_replacement, "full_replacement"},
    {vk_workmail::mailbox_replacement_original_user, "mailbox_replacement_original_user"},
    {vk_workmail::mailbox_replacement_specified_user, "mailbox_replacement_specified_user"},
    {vk_workmail::mailbox_extension_specified_folder, "mailbox_extension_specified_folder"},
};

// The scenario's name; "unknown" for a value outside the four.
inline std::string deployment_scenario_to_string(const vk_workmail::EDeploymentScenario& scenario) {
  for (const auto& entry : deployment_scenario_names) {
    if (entry.scenario == scenario) return entry.name;
  }
  return "unknown";
}

// The scenario of a name; full_replacement for any other text.
inline vk_workmail::EDeploymentScenario string_to_deployment_scenario(const std::string& name) {
  for (const auto& entry : deployment_scenario_names) {
    if (name == entry.name) return entry.scenario;
  }
  return vk_workmail::full_replacement;
}
