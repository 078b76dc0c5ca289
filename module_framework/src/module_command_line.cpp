// The command line of a module run: the option table, the rules that admit one operation per run, the
// usage text and the property table.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options.hpp>
#include <exception>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "module_framework/module_operations.h"
#include "module_framework/safe_values.h"
#include "module_framework/ts_module_universal.h"
#include "ts_include/ts_log.h"

namespace po = boost::program_options;

namespace {

const char* const parse_signature =
    "bool TsModuleUniversal::parse_module_options(int, char**, TsModuleOptions&)";

bool is_task_or_storage_operation(int operation) {
  return ModuleOperation::is_task_operation(operation) ||
         operation == ModuleOperation::delete_from_client_defined_storage ||
         operation == ModuleOperation::verify_in_client_defined_storage;
}

// What a command-line value must be before the framework may use it.
enum class ValueRule {
  no_control_characters,  // it may reach a shell command or a list file
  file_name,              // it becomes one file name, with affix_bytes of prefix and suffix
};

struct ValueCheck {
  const char* long_name;
  const char* short_name;  // empty when the option has none
  std::string TsModuleOptions::*member;
  ValueRule rule;
  std::size_t affix_bytes;  // longest prefix plus suffix the framework adds to a file name
};

// The JSON texts (--esign, --delete_from_client_defined_storage) and the texts that are only stored
// (-S, -o) are left out: the framework parses or keeps them, never pastes them into a command.
const ValueCheck value_checks[] = {
    {"update-config", "u", &TsModuleOptions::configs_list, ValueRule::no_control_characters, 0},
    {"create-replica", "A", &TsModuleOptions::resource, ValueRule::no_control_characters, 0},
    {"backup", "b", &TsModuleOptions::resource, ValueRule::no_control_characters, 0},
    {"backup-list", "B", &TsModuleOptions::resource, ValueRule::no_control_characters, 0},
    {"crypto", "C", &TsModuleOptions::crypto_algorithm, ValueRule::no_control_characters, 0},
    {"tmp-operation-directory", "d", &TsModuleOptions::tmp_operation_directory,
     ValueRule::no_control_characters, 0},
    {"create-replica-list", "E", &TsModuleOptions::resource, ValueRule::no_control_characters, 0},
    {"module-params", "e", &TsModuleOptions::module_params, ValueRule::no_control_characters, 0},
    // <tmp>/<name>.rest
    {"archive-to-patch", "i", &TsModuleOptions::archive_to_patch, ValueRule::file_name, 5},
    {"key-file", "k", &TsModuleOptions::key_file, ValueRule::no_control_characters, 0},
    {"media-server", "m", &TsModuleOptions::media_server, ValueRule::no_control_characters, 0},
    // <name>.tsfd.list, <name>.snap_dir, <name>.snap, <name>.meta, <name>.tsfd
    {"archive-name", "n", &TsModuleOptions::archive_name, ValueRule::file_name, 10},
    {"meta-file", "M", &TsModuleOptions::meta_file, ValueRule::no_control_characters, 0},
    {"apply-replica", "R", &TsModuleOptions::record_id, ValueRule::no_control_characters, 0},
    // <tmp>/<record id>.rest; in autonomous mode the value is the archive file (checked below)
    {"restore", "r", &TsModuleOptions::record_id, ValueRule::file_name, 5},
    {"reference-snapshot", "s", &TsModuleOptions::reference_snapshot, ValueRule::no_control_characters, 0},
    // task_secret_<id>, module_specials_<id>, <id>.client_defined_storages, task_<id>.log
    {"task-id", "T", &TsModuleOptions::task_id, ValueRule::file_name, 24},
    {"granular-list", "f", &TsModuleOptions::granular_list, ValueRule::no_control_characters, 0},
    {"granular-entities", "g", &TsModuleOptions::granular_entities, ValueRule::no_control_characters, 0},
    {"sign_hash", "", &TsModuleOptions::sign_hash, ValueRule::no_control_characters, 0},
    {"client-archive", "", &TsModuleOptions::archive_name, ValueRule::no_control_characters, 0},
    // task_secret_<part>, module_specials_<part>
    {"part-filename", "F", &TsModuleOptions::part_filename, ValueRule::file_name, 16},
};

std::string option_label(const ValueCheck& check) {
  std::string label = std::string("--") + check.long_name;
  if (*check.short_name != '\0') label += std::string(" (-") + check.short_name + ")";
  return label;
}

// Rules for values from outside: a value with a control character never reaches a command, and a value
// that names one file must be one file name. An empty value is left to the checks of its operation.
bool command_line_values_are_safe(const po::variables_map& vm, const TsModuleOptions& options) {
  for (const auto& check : value_checks) {
    if (vm.count(check.long_name) == 0) continue;
    const std::string& value = options.*check.member;
    if (modules_common::has_control_character(value)) {
      TsLog(TsLogLvl::Error) << parse_signature << ": option " << option_label(check)
                             << ": the value holds a control character" << std::endl;
      return false;
    }
    ValueRule rule = check.rule;
    // An autonomous restore names its archive file with -r: a path, not a file name.
    if (check.member == &TsModuleOptions::record_id && options.autonomous)
      rule = ValueRule::no_control_characters;
    if (rule == ValueRule::file_name && !value.empty() &&
        !modules_common::is_single_path_component(value, check.affix_bytes)) {
      TsLog(TsLogLvl::Error)
          << parse_signature << ": option " << option_label(check)
          << ": the value must be one file name: not \".\" or \"..\", without \"/\" and at most "
          << modules_common::max_file_name_bytes - check.affix_bytes << " bytes" << std::endl;
      return false;
    }
  }
  return true;
}

// The message of a library error about an option, made without the library's own rendering: that one
// replaces each placeholder ("%canonical_option%", "%original_token%", "%value%"...) again and again,
// also inside the words it has just put in, so a command-line word that holds a placeholder makes it
// loop forever. Here every placeholder of the template is replaced once, by the word as it was given.
class OptionErrorText : public po::error_with_option_name {
 public:
  static std::string of(const po::error_with_option_name& error) {
    std::map<std::string, std::string> values = error.*(&OptionErrorText::m_substitutions);
    values["canonical_option"] = (error.*(&OptionErrorText::get_canonical_option_name))();
    values["prefix"] = (error.*(&OptionErrorText::get_canonical_option_prefix))();
    std::string text = error.m_error_template;
    if (const auto* ambiguous = dynamic_cast<const po::ambiguous_option*>(&error))
      text += matches(*ambiguous, error.*(&OptionErrorText::m_option_style));
    // A placeholder without its value has a fixed stand-in text of the library.
    for (const auto& [name, stand_in] : error.*(&OptionErrorText::m_substitution_defaults)) {
      const auto value = values.find(name);
      if (value == values.end() || value->second.empty())
        text = replaced_once(text, {{stand_in.first, stand_in.second}});
    }
    std::map<std::string, std::string> placeholders;
    for (const auto& [name, value] : values) placeholders.emplace('%' + name + '%', value);
    return replaced_once(text, placeholders);
  }

 private:
  // The text with each occurrence of a key replaced by its value, scanned once from left to right:
  // nothing that a replacement puts in is looked at again.
  static std::string replaced_once(const std::string& text,
                                   const std::map<std::string, std::string>& pieces) {
    std::string result;
    std::size_t at = 0;
    while (at < text.size()) {
      bool replaced = false;
      for (const auto& [from, to] : pieces) {
        if (!from.empty() && text.compare(at, from.size(), from) == 0) {
          result += to;
          at += from.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) result += text[at++];
    }
    return result;
  }

  // The library's list of the long options that an abbreviated one matches.
  static std::string matches(const po::ambiguous_option& error, int style) {
    namespace style_bits = po::command_line_style;
    if (style == style_bits::allow_dash_for_short || style == style_bits::allow_slash_for_short) return "";
    const std::set<std::string> names(error.alternatives().begin(), error.alternatives().end());
    if (names.empty()) return "";
    std::string text = " and matches ";
    std::size_t left = names.size();
    for (const auto& name : names) {
      if (--left == 0) break;
      text += "'%prefix%" + name + "', ";
    }
    if (names.size() > 1) text += "and ";
    if (error.alternatives().size() > 1 && names.size() == 1) text += "different versions of ";
    return text + "'%prefix%" + *names.rbegin() + "'";
  }
};

// ---- The operation and modifier options ------------------------------------------------------------

// How an option takes the one operation of a run.
enum class Claim {
  none,        // a value or a modifier: its check looks at the operation that the options before it chose
  operation,   // the operation of the run, refused when an option before it chose one
  after_type,  // the same, but it may also follow -1, -2 or -3 (whose operation only asks for the type)
};

// What an option asks of the command line once its claim holds, and what it sets; false refuses the
// command line.
using OptionCheck = bool (*)(TsModuleUniversal& module, TsModuleOptions& options);

struct OptionRule {
  const char* long_name;
  Claim claim;
  int operation;      // the operation it claims
  int backup_type;    // the backup type it names (-1, -2, -3), 0 for none
  OptionCheck check;  // null: nothing more
};

bool resource_given(TsModuleUniversal&, TsModuleOptions& options) {
  if (!options.resource.empty()) return true;
  TsLog(TsLogLvl::Error) << "Resource is empty" << std::endl;
  return false;
}

bool resource_list_read(TsModuleUniversal& module, TsModuleOptions& options) {
  if (options.resource.empty()) {
    TsLog(TsLogLvl::Error) << parse_signature << ": resource is empty" << std::endl;
    return false;
  }
  if (!module.parse_resource_list_file(options)) {
    TsLog(TsLogLvl::Error) << parse_signature << ": can't parse json file: " << options.resource << std::endl;
    return false;
  }
  return true;
}

bool restore_object_given(TsModuleUniversal&, TsModuleOptions& options) {
  if (!options.record_id.empty()) return true;
  TsLog(TsLogLvl::Error)
      << "You must define restore object, record ID in server mode or archive file for authonomous mode"
      << std::endl;
  return false;
}

bool record_id_given(TsModuleUniversal&, TsModuleOptions& options) {
  if (!options.record_id.empty()) return true;
  TsLog(TsLogLvl::Error) << "Record ID is empty" << std::endl;
  return false;
}

// Alone it asks whether the module has an autonomous mode; after a backup or a restore it selects that mode.
bool autonomous_mode(TsModuleUniversal&, TsModuleOptions& options) {
  int& operation = options.operation;
  if (operation == ModuleOperation::none) {
    operation = ModuleOperation::autonomous_supported;
    return true;
  }
  if (!ModuleOperation::is_one_of(
          operation, {ModuleOperation::backup, ModuleOperation::backup_list, ModuleOperation::restore}))
    return false;
  if (!options.media_server.empty()) {
    TsLog(TsLogLvl::Error) << "Can't use media server with autonomous mode" << std::endl;
    return false;
  }
  options.autonomous = true;
  return true;
}

// A replica is applied into the directory that -d names. A relative directory is taken from the working
// directory of the start: the agent runs from the file system's root.
bool operation_directory(TsModuleUniversal&, TsModuleOptions& options) {
  std::string& directory = options.tmp_operation_directory;
  if (!directory.empty() && boost::filesystem::path(directory).is_relative())
    directory = boost::filesystem::absolute(directory).string();
  const int operation = options.operation;
  if (operation == ModuleOperation::apply_replica) {
    options.destination_directory = options.tmp_operation_directory;
    return true;
  }
  return ModuleOperation::is_backup_operation(operation) || operation == ModuleOperation::restore ||
         operation == ModuleOperation::delete_from_client_defined_storage;
}

bool for_task_or_storage(TsModuleUniversal&, TsModuleOptions& options) {
  return is_task_or_storage_operation(options.operation);
}

bool for_backup(TsModuleUniversal&, TsModuleOptions& options) {
  return ModuleOperation::is_backup_operation(options.operation);
}

// A compression type out of range means none.
bool compression(TsModuleUniversal&, TsModuleOptions& options) {
  if (!ModuleOperation::is_task_operation(options.operation)) return false;
  if (options.compress_type < 1 || options.compress_type > 4) options.compress_type = 1;
  return true;
}

bool local_restrictions(TsModuleUniversal&, TsModuleOptions& options) {
  if (!ModuleOperation::is_backup_operation(options.operation)) return false;
  options.local_restrictions = true;
  return true;
}

// Alone it asks whether the module archives; after a full backup it makes the backup an archiving one.
bool archiving(TsModuleUniversal&, TsModuleOptions& options) {
  int& operation = options.operation;
  if (operation == ModuleOperation::none) {
    operation = ModuleOperation::archiving_supported;
    return true;
  }
  if (!ModuleOperation::is_one_of(operation, {ModuleOperation::backup, ModuleOperation::backup_list}) ||
      options.backup_type != BackupType::full)
    return false;
  options.archiving = true;
  std::cout << "Archiving mode: the module '" << options.module_name
            << "' will delete the resource after the task is completed" << std::endl;
  return true;
}

bool reference_snapshot(TsModuleUniversal&, TsModuleOptions& options) {
  if (!ModuleOperation::is_one_of(options.operation, {ModuleOperation::backup, ModuleOperation::backup_list}))
    return false;
  if (options.backup_type == BackupType::full) {
    TsLog(TsLogLvl::Error) << "Reference snapshot cannot be defined for full backup." << std::endl;
    return false;
  }
  return true;
}

bool media_server(TsModuleUniversal&, TsModuleOptions& options) {
  if (!ModuleOperation::is_task_operation(options.operation)) return false;
  if (options.autonomous) {
    TsLog(TsLogLvl::Error) << "Can't use a media server with autonomous mode" << std::endl;
    return false;
  }
  return true;
}

bool task_id(TsModuleUniversal&, TsModuleOptions& options) {
  const int operation = options.operation;
  if (!is_task_or_storage_operation(operation)) {
    TsLog(TsLogLvl::Error) << "Operation " << operation << " incompatible with task ID" << std::endl;
    return false;
  }
  if (options.media_server.empty() && operation != ModuleOperation::delete_from_client_defined_storage &&
      operation != ModuleOperation::verify_in_client_defined_storage && !options.autonomous) {
    TsLog(TsLogLvl::Error) << "You must define media-server before task ID" << std::endl;
    return false;
  }
  return true;
}

bool granular_restore(TsModuleUniversal&, TsModuleOptions& options) {
  if (options.operation == ModuleOperation::restore) return true;
  TsLog(TsLogLvl::Error) << "The '-r' option must also be specified for granular restore" << '\n'
                         << std::endl;
  return false;
}

// A digest is made for the backup operations only; elsewhere the option is ignored.
bool digest(TsModuleUniversal&, TsModuleOptions& options) {
  if (ModuleOperation::is_backup_operation(options.operation)) options.dgst = true;
  return true;
}

bool esign_needed(TsModuleUniversal&, TsModuleOptions& options) {
  options.need_esign = true;
  return true;
}

// The rules in the order they are applied, whatever the order of the words on the command line: first
// the options that choose the operation (exactly one per command line), then the values and modifiers
// that depend on it. A refused second operation logs nothing of its own.
const OptionRule option_rules[] = {
    {"version", Claim::operation, ModuleOperation::version, 0, nullptr},
    {"update-config", Claim::operation, ModuleOperation::update_config, 0, nullptr},
    {"list-headers", Claim::operation, ModuleOperation::list_headers, 0, nullptr},
    {"list-all-resource--with-headers", Claim::operation, ModuleOperation::list_all_resource_with_headers, 0,
     nullptr},
    {"delete_from_client_defined_storage", Claim::operation,
     ModuleOperation::delete_from_client_defined_storage, 0, nullptr},
    {"verify_in_client_defined_storage", Claim::operation, ModuleOperation::verify_in_client_defined_storage,
     0, nullptr},
    {"show-backup-options", Claim::operation, ModuleOperation::show_backup_options, 0, nullptr},
    {"show-module-properties", Claim::operation, ModuleOperation::show_module_properties, 0, nullptr},
    {"check-client", Claim::operation, ModuleOperation::check_client, 0, nullptr},
    {"list-all-resource", Claim::operation, ModuleOperation::list_all_resource, 0, nullptr},
    {"full", Claim::operation, ModuleOperation::backup_type_supported, BackupType::full, nullptr},
    {"incr", Claim::operation, ModuleOperation::backup_type_supported, BackupType::incremental, nullptr},
    {"diff", Claim::operation, ModuleOperation::backup_type_supported, BackupType::differential, nullptr},
    {"is-dedup-supported", Claim::operation, ModuleOperation::dedup_supported, 0, nullptr},
    {"backup", Claim::after_type, ModuleOperation::backup, 0, resource_given},
    {"backup-list", Claim::after_type, ModuleOperation::backup_list, 0, resource_list_read},
    {"restore", Claim::operation, ModuleOperation::restore, 0, restore_object_given},
    {"apply-replica", Claim::operation, ModuleOperation::apply_replica, 0, record_id_given},
    {"create-replica", Claim::after_type, ModuleOperation::create_replica, 0, resource_given},
    {"create-replica-list", Claim::after_type, ModuleOperation::create_replica_list, 0, resource_list_read},
    {"autonomous", Claim::none, 0, 0, autonomous_mode},
    {"tmp-operation-directory", Claim::none, 0, 0, operation_directory},
    {"module-params", Claim::none, 0, 0, for_task_or_storage},
    {"compress", Claim::none, 0, 0, compression},
    {"local-restrictions", Claim::none, 0, 0, local_restrictions},
    {"archive-name", Claim::none, 0, 0, for_backup},
    {"is-archiving-supported", Claim::none, 0, 0, archiving},
    {"reference-snapshot", Claim::none, 0, 0, reference_snapshot},
    {"media-server", Claim::none, 0, 0, media_server},
    {"task-id", Claim::none, 0, 0, task_id},
    {"granular-list", Claim::none, 0, 0, granular_restore},
    {"dgst", Claim::none, 0, 0, digest},
    {"restore-parameters", Claim::operation, ModuleOperation::restore_parameters, 0, nullptr},
    {"backup-parameters", Claim::operation, ModuleOperation::backup_parameters, 0, nullptr},
    {"need_esign", Claim::none, 0, 0, esign_needed},
    {"is-restore-supported", Claim::operation, ModuleOperation::restore_supported, 0, nullptr},
};

// Takes the operation of the rule when the operation chosen so far leaves room for it.
bool claim_operation(const OptionRule& rule, int& operation) {
  if (rule.claim == Claim::none) return true;
  const bool free = operation == ModuleOperation::none ||
                    (rule.claim == Claim::after_type && operation == ModuleOperation::backup_type_supported);
  if (!free) return false;
  operation = rule.operation;
  return true;
}

}  // namespace

bool TsModuleUniversal::parse_module_options(int argc, char** argv, TsModuleOptions& options) {
  try {
    options.module_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (argc <= 1) {
      print_usage(options.module_name);
      return false;
    }

    po::options_description description("Options description");
    // clang-format off
    description.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", po::value<std::string>(&options.configs_list), "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&options.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&options.resource), "Backup a resource")
        ("backup-list,B", po::value<std::string>(&options.resource), "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&options.crypto_algorithm), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&options.tmp_operation_directory), "Temporary operation directory")
        ("create-replica-list,E", po::value<std::string>(&options.resource), "Path to a json file containing list of resources to replicate")
        ("module-params,e", po::value<std::string>(&options.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&options.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&options.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&options.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&options.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&options.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<unsigned int>(&options.parallelism), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&options.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&options.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&options.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&options.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<int>(&options.compress_type), "Compress")
        ("granular-list,f", po::value<std::string>(&options.granular_list), "List of files for granular restore")
        ("granular-entities,g", po::value<std::string>(&options.granular_entities), "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", po::value<std::string>(&options.restore_parameters)->implicit_value(""), "List restore parameters")
        ("backup-parameters,O", "List backup parameters")
        ("memory-threshold,G", po::value<unsigned int>(&options.memory_threshold), "Allowed amount of memory")
        ("delete_from_client_defined_storage", po::value<std::string>(&options.client_defined_storage_json), "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage", "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", po::value<std::string>(&options.sign_hash), "Signature hash")
        ("esign", po::value<std::string>(&options.esign), "Signature json")
        ("client-archive", po::value<std::string>(&options.archive_name), "Archive name for client restore.")
        ("part-filename,F", po::value<std::string>(&options.part_filename), "Part of the file name with secret.")
        ("SECRET_IDS,S", po::value<std::string>(&options.secret_ids), "List of secret methods.")
        ("is-restore-supported,P", "Is restore possible on current client");
    // clang-format on

    po::variables_map vm;
    // No positional options: a word that is no option is an error of the command line.
    po::store(po::command_line_parser(argc, argv)
                  .options(description)
                  .positional(po::positional_options_description())
                  .run(),
              vm);
    po::notify(vm);
    if (vm.count("help") != 0) {
      print_usage(options.module_name);
      std::cout << description << std::endl;
      return true;
    }

    // Exactly one operation per command line, and the values and modifiers that depend on it.
    for (const OptionRule& rule : option_rules) {
      if (vm.count(rule.long_name) == 0) continue;
      if (!claim_operation(rule, options.operation)) return false;
      if (rule.backup_type != 0) options.backup_type = rule.backup_type;
      if (rule.check != nullptr && !rule.check(*this, options)) return false;
    }

    if (!command_line_values_are_safe(vm, options)) return false;

    parce_param_string();
    return true;
  } catch (const po::error_with_option_name& e) {
    TsLog(TsLogLvl::Error) << parse_signature << ": " << OptionErrorText::of(e) << std::endl;
    return false;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Error) << parse_signature << ": " << e.what() << std::endl;
    return false;
  }
}

void TsModuleUniversal::print_usage(const std::string& program) {
  static const char* const option_lines[] = {
      "-V (show version)",
      "-u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)",
      "-1 (Full backup supported? It returns 0 if yes)",
      "-2 (Incremental backup supported? It returns 0 if yes)",
      "-3 (Differential backup supported? It returns 0 if yes)",
      "-D (Is client-side deduplication supported? It returns 0 if yes",
      "-a (Does module support archiving? It returns 0 if yes",
      "-h (this message)",
      "-c (list header labels if module is not browsable)",
      "-l (list all resources at this client without headers if module is not browsable)",
      "-L (list all resources at this client with headers if module is not browsable)",
      "-1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server -T "
      "task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create "
      "full "
      "backup or make archiving with -a option )",
      "-2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T "
      "task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
      "parallelism "
      "] (create incremental backup)",
      "-3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server -T "
      "task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
      "parallelism "
      "] (create differential backup)",
      "-r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p parallelism "
      "] -d "
      "destination_directory [ -i archive_to_patch ] (restore record ID)",
      "-t (check the ability to run the module on this client)",
      "--show-backup-options (show supported module special backup options)",
      "--show-module-properties",
      "-o (List restore options)",
      "--autonomous (Autonomous mode supported? It returns 0 if yes)",
  };
  static const char* const indent = "       ";
  std::cout << "This utility is a part of Voduvuva project" << std::endl;
  std::cout << "Version: " << module_version() << std::endl;
  std::cout << "Usage: " << program << std::endl;
  for (const char* line : option_lines) std::cout << indent << line << std::endl;
  std::cout << "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best" << std::endl;
  std::cout
      << indent << "Remote replication: "
      << "-A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m "
         "media_server -T task_id -n archive_name [ -p parallelism ] (create replica) "
      << "-R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m "
         "media_server [ -p parallelism ] (apply remote replica)"
      << std::endl;
  print_module_usage();
}

void TsModuleUniversal::print_module_properties() {
  const auto row = [](const char* label) -> std::ostream& {
    return std::cout << std::left << std::setw(67) << label << std::right << ": ";
  };
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  std::cout << "Module properties:" << std::endl << std::endl;
  row("Only one data source backup operation is allowed at one time")
      << flag(options_.one_source_at_a_time) << std::endl;
  row("Does the module support working in the client's autonomous mode")
      << flag(options_.supports_autonomous) << std::endl;
  row("Does the module support incremental backup") << flag(options_.supports_incremental) << std::endl;
  row("Does the module support differential backup") << flag(options_.supports_differential) << std::endl;
  row("Does this module support deduplication") << flag(options_.supports_deduplication) << std::endl;
  row("Does this module support archiving") << flag(options_.supports_archiving) << std::endl;
  row("Location of the restriction list") << options_.restriction_list_file << std::flush;
}
