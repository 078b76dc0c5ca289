// The client check with the API version test, the module's version text and the domain listing.
#include <exception>
#include <iostream>
#include <memory>

#include "module_framework/module_exit_codes.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_quote.h"
#include "ts_include/ts_safe_values.h"
#include "ts_include/ts_version.h"
#include "vk_workmail/grpc_client.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/meta_info.h"
#include "vk_workmail_module/module.h"

namespace {

// The API version the module is built for; only major and minor must match.
const VersionNumber expected_api_version{3, 12, 1};

// Build identifier appended to the product version.
constexpr const char* build_identifier = "c06f737";

const char* const check_signature = "virtual int TsModuleVkWorkmail::check_client(const bool&)";

using ts_safe::has_control_character;

}  // namespace

// True means that major or minor differs from the expected 3.12. For instance 3.12.4 gives a
// warning about the patch number and false, 3.12.1 gives false without a warning, and 3.13.1 gives
// true.
bool is_incompatible_version(const std::string& version) {
  try {
    const VersionNumber number = parse_version_number(version);
    if (number.major == expected_api_version.major && number.minor == expected_api_version.minor &&
        number.patch != expected_api_version.patch) {
      TsLog(TsLogLvl::Warning) << "Unexpected patch version VK WorkMail API: "
                               << quote(std::to_string(number.patch)) << " expected path version: "
                               << quote(std::to_string(expected_api_version.patch)) << std::endl;
    }
    return !(number.major == expected_api_version.major && number.minor == expected_api_version.minor);
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "bool {anonymous}::is_incompatible_version(const string&)"
                           << ": exception: " << e.what() << std::endl;
    return false;
  }
}

// Carries the build identifier as a further dotted part, while the verbose output of check_client
// prints the product version alone.
std::string TsModuleVkWorkmail::module_version() {
  return to_string(product_version) + "." + build_identifier;
}

// Asks the service for its version and turns the answer into an exit code: success for a usable
// version, not_available for a refused one, service_failed when the context, the connection or the
// request throws. It reads config.settings, so the configuration must be loaded first.
int TsModuleVkWorkmail::check_client(const bool& verbose) {
  try {
    auto check_context = std::make_shared<vk_workmail::Context>(config.settings);
    vk_workmail::GrpcClient client(check_context);
    const vk_workmail::Version version = client.version();
    // Printed before the version is judged, so the operator sees what the service reported even
    // when the check then refuses it.
    if (verbose) {
      std::cout << "Module version: " << to_string(product_version)
                << "\nVK WorkMail API version: " << quote(version.version)
                << "\ncommit_hash: " << quote(version.commit_hash)
                << "\nprotocol_version: " << quote(version.protocol_version) << std::endl;
    }
    if (!is_incompatible_version(version.version)) return module_exit::success;
    // The option changes the outcome only for a version already found incompatible: the mismatch
    // is still logged, as a warning instead of an error.
    if (config.allow_work_with_incompatible_versions) {
      TsLog(TsLogLvl::Warning) << check_signature << ": Config option "
                               << quote(vk_workmail::keys::allow_work_with_incompatible_versions)
                               << " is enabled, will try to work with incompatible VkWorkmail API version: "
                               << quote(version.version) << std::endl;
      return module_exit::success;
    }
    TsLog(TsLogLvl::Error) << check_signature
                           << ": incompatible VkWorkmail API version: " << quote(version.version)
                           << ", expected version: " << quote(to_string(expected_api_version)) << std::endl;
    return module_exit::not_available;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << check_signature << ": Client check failed: " << e.what() << std::endl;
    return module_exit::service_failed;
  }
}

int TsModuleVkWorkmail::print_list_headers() {
  std::cout << "Domain" << std::endl;
  return module_exit::success;
}

// Prints one line for each domain, with the configured e-mail bounds after it when there are any.
// Standard output carries the resource lines alone; problems go to the log.
int TsModuleVkWorkmail::list_all_resources() {
  try {
    auto list_context = std::make_shared<vk_workmail::Context>(config.settings);
    vk_workmail::GrpcClient client(list_context);
    // The whole list is fetched before the first line is printed, so a request that throws leaves
    // no partial listing behind.
    const std::vector<std::string> domains = client.domains();
    // The bounds come from the configuration and not from the domain, so one text, built once,
    // serves every line.
    const std::string bounds = bounds_to_string(config.left_bound_of_emails, config.right_bound_of_emails);
    for (const auto& domain : domains) {
      // Each line is one resource for the client daemon: a name that would break the line is not offered.
      if (has_control_character(domain)) {
        // The message leaves the name out, since its control characters would break the log line
        // just as they would the listing. The other domains are still listed and the exit code
        // stays success.
        TsLog(TsLogLvl::Error) << "virtual int TsModuleVkWorkmail::list_all_resources()"
                               << ": a domain name that holds a control character is not listed" << std::endl;
        continue;
      }
      std::cout << domain;
      if (!bounds.empty()) std::cout << ' ' << bounds;
      std::cout << '\n';
    }
    // The lines end in a plain newline, which does not flush; this one flush hands them over
    // before success is returned.
    std::cout.flush();
    return module_exit::success;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << "virtual int TsModuleVkWorkmail::list_all_resources()"
                           << ": Exception occurred while getting domains list: " << e.what() << std::endl;
    return module_exit::service_failed;
  }
}

// The heading goes out before the service is asked, so it stands on the output even when the
// listing fails. The exit code is that of the listing.
int TsModuleVkWorkmail::list_all_resources_with_headers() {
  print_list_headers();
  return list_all_resources();
}
