// The module configuration file: reader, validation, optional keys and the choice of the thread count.
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "ts_include/ts_conversions.h"
#include "ts_include/ts_files.h"
#include "ts_include/ts_log.h"
#include "ts_include/ts_paths.h"
#include "ts_include/ts_quote.h"
#include "vk_workmail_module/keys.h"
#include "vk_workmail_module/meta_info.h"
#include "vk_workmail_module/module.h"

namespace {

const char* const load_signature = "virtual bool TsModuleVkWorkmail::load_module_config()";
const char* const valid_signature = "bool TsModuleVkWorkmail::is_config_valid() const";

// Text that stands for a value the log must not show.
constexpr const char* masked_value = "******";

// Removes blanks, tabs and line ends at both ends.
std::string trim(const std::string& text) {
  const char* const blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  // Text of blanks alone ends here, as the length below can be computed only from a found
  // position. For " a b " first is 1 and last is 3, which gives the 3 characters "a b".
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The first error of the reading; the reader logs it and stops.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether word holds the name of a key whose value is a secret, in any case.
bool holds_secret_key_name(const std::string& word) {
  // The keys are compared as they are written against a lower-cased word, so a key added here must
  // be in lower case to match.
  static const std::string secret_keys[] = {vk_workmail::keys::token};
  std::string lower = word;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& key : secret_keys) {
    // A match anywhere in the word is enough, so a prefix, a suffix or an attached value does not
    // hide the key's name.
    if (lower.find(key) != std::string::npos) return true;
  }
  return false;
}

// What an unrecognised line may show of itself. Its value may be a secret, and so may the rest of a word
// written without the blank ("token=...", "token:...", a non-breaking space): only the name part, the
// letters, digits and underscores the word begins with, is shown, the rest stands as a mask; a word that
// holds a secret key's name shows nothing but the mask.
std::string shown_definition(const std::string& word, const std::string& value) {
  if (holds_secret_key_name(word)) return masked_value;
  // "colour=red" stops at "=" with name_end 6 and is shown as "colour ******". "=red" has no name
  // part and gives the mask alone, without a leading blank. "colour" with no value after it is
  // shown whole, as there is nothing to hide.
  std::size_t name_end = 0;
  while (name_end < word.size() &&
         (std::isalnum(static_cast<unsigned char>(word[name_end])) != 0 || word[name_end] == '_'))
    ++name_end;
  const bool hidden = name_end < word.size() || !value.empty();
  return word.substr(0, name_end) + (hidden ? (name_end == 0 ? "" : " ") + std::string(masked_value) : "");
}

// The message names the key and the line but not the value, as the key may be the one of a secret.
[[noreturn]] void duplicated(const std::string& key, unsigned line_number) {
  throw ConfigError(std::string("Config parsing error: ") + key +
                    " is duplicated at line: " + std::to_string(line_number));
}

// A one-word value that may be given once: a second line after a non-empty value is an error.
void take_once(std::string& field, const std::string& name, const std::string& value, unsigned line_number) {
  if (!field.empty()) duplicated(name, line_number);
  field = value;
}

// One name-value line of the file into the record; throws ConfigError or the conversion's exception.
void apply_line(TsModuleVkWorkmail::Config& config, const std::string& name, const std::string& value,
                unsigned line_number) {
  namespace keys = vk_workmail::keys;
  auto& settings = config.settings;
  if (name == keys::url) {
    take_once(settings.url, name, value, line_number);
  } else if (name == keys::token) {
    take_once(settings.token, name, value, line_number);
  } else if (name == keys::max_message_size) {
    // Only sizes above zero are ever stored, so a positive field means that an earlier line has
    // set it.
    if (settings.max_message_size > 0) duplicated(name, line_number);
    // std::stoi throws on text without a leading number and on a number too large for int;
    // load_module_config logs that exception and stops, as it does for a ConfigError. The same
    // holds for the other numeric keys.
    const int size = std::stoi(value);
    if (size <= 0) throw ConfigError("Max message size is too small: " + std::to_string(size));
    settings.max_message_size = size;
  } else if (name == keys::keepalive_time_ms) {
    const int time = std::stoi(value);
    if (time == 0) throw ConfigError("Keepalive time is too small: " + std::to_string(time));
    // A repeated keepalive line is no error, unlike one for the url or the message size: the later
    // value replaces the earlier one.
    settings.keepalive_time_ms = time;
  } else if (name == keys::keepalive_timeout_ms) {
    const int timeout = std::stoi(value);
    if (timeout == 0) throw ConfigError("Keepalive timeout is too small: " + std::to_string(timeout));
    settings.keepalive_timeout_ms = timeout;
  } else if (name == keys::threads_number) {
    int threads = std::stoi(value);
    if (threads < 0) throw ConfigError("Number of threads is too small: " + std::to_string(threads));
    // Takes the number by reference and may change it, hence the local variable. A zero in the
    // file becomes 1 with a warning, while a negative number has already been refused, so the
    // stored count is at least 1.
    check_threads_number(threads);
    config.threads_number = threads;
  } else if (name == keys::left_bound_of_emails) {
    // The two bounds may come in either order in the file, so they are compared in
    // is_config_valid, once all lines are read.
    take_once(config.left_bound_of_emails, name, value, line_number);
  } else if (name == keys::right_bound_of_emails) {
    take_once(config.right_bound_of_emails, name, value, line_number);
  } else if (name == keys::allow_work_with_incompatible_versions) {
    config.allow_work_with_incompatible_versions = voduvuva_common::is_true_string(value);
  } else {
    // An unknown key is an error rather than a line to skip, so a misspelt name stops the load.
    throw ConfigError("Unrecognized definition in the config file: " + std::to_string(line_number) + ", " +
                      shown_definition(name, value));
  }
}

bool is_listing_operation(int operation) {
  switch (operation) {
    case 15:  // -V
    case 3:   // -l
    case 4:   // -L
    case 5:   // -c
    case 19:  // -o
    case 16:  // --show-backup-options
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string TsModuleVkWorkmail::config_file_path() {
  return ts_paths::etc_dir() + "/vu_zoreri_ro_zorazede.conf";
}

// Reads the file line by line into config and stops at the first bad line; the values of earlier
// lines stay in config. Nothing is reset at the start, so a second load on the same object would
// report a url that is already set as duplicated.
bool TsModuleVkWorkmail::load_module_config() {
  const std::string path = config_file_path();
  // Read without waiting: a FIFO or another file that is not regular is refused.
  auto content = voduvuva_common::read_regular_file(path);
  if (!content) {
    TsLog(TsLogLvl::Error) << load_signature << ": Can't open config file: " << path
                           << ", error: " << content.status().reason() << std::endl;
    return false;
  }
  std::istringstream file(std::move(*content));
  // The file logger is installed before the first line is parsed, so the errors and warnings of
  // the loop below are logged with it in place. A file that cannot be opened is reported earlier,
  // through the logger set until then.
  if (is_listing_operation(options_.operation)) {
    TsLogStream::set_log_level_logger(-2, TsDestination::make_logger<TsDestination::FileLogger>(
                                              ts_paths::log_dir() + "/vu_zoreri_ro_zorazede.log"));
  }

  std::string line;
  unsigned line_number = 0;
  while (std::getline(file, line)) {
    // Blank and comment lines are counted too, so the number in an error is the line's position in
    // the file.
    ++line_number;
    for (auto& c : line) {
      if (c == '\t') c = ' ';
    }
    line = trim(line);
    // A "#" starts a comment only as the first character that is not blank.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name;
    std::string value;
    // Words after the second are dropped: "url x # note" gives "url" and "x". With no second word
    // the value stays empty, which a text key stores and a number key refuses through std::stoi.
    words >> name >> value;
    try {
      apply_line(config, name, value, line_number);
    } catch (const std::exception& e) {
      TsLog(TsLogLvl::Error) << load_signature << ": " << e.what() << std::endl;
      return false;
    }
  }
  return is_config_valid();
}

// Checks what single lines cannot show: keys that were never given, and the order of the bounds.
// Both problems are logged before the result is returned, and all missing keys share one message,
// such as "<url> <token> ".
bool TsModuleVkWorkmail::is_config_valid() const {
  namespace keys = vk_workmail::keys;
  std::string missing;
  auto note = [&missing](const char* key) { missing += std::string("<") + key + "> "; };
  if (config.settings.url.empty()) note(keys::url);
  if (config.settings.token.empty()) note(keys::token);
  // apply_line refuses a size of zero or less, so a negative one here is the value that the record
  // started with.
  if (config.settings.max_message_size < 0) note(keys::max_message_size);
  // A zero written in the file has already been raised to 1, so zero here means that the key was
  // not given.
  if (config.threads_number == 0) note(keys::threads_number);
  if (!missing.empty()) {
    TsLog(TsLogLvl::Error) << valid_signature << ": " << missing
                           << "should be provided in the module config file: " << config_file_path()
                           << std::endl;
  }
  // An empty bound leaves that side open. Two given bounds are compared as strings, character by
  // character, and must differ: "b" and "m" pass, "m" and "m" do not.
  const bool bounds_valid = config.left_bound_of_emails.empty() || config.right_bound_of_emails.empty() ||
                            config.left_bound_of_emails < config.right_bound_of_emails;
  if (!bounds_valid) {
    TsLog(TsLogLvl::Error) << valid_signature << ": incorrect bounds: "
                           << quote(
                                  bounds_to_string(config.left_bound_of_emails, config.right_bound_of_emails))
                           << " in the module config file: " << config_file_path() << std::endl;
  }
  return missing.empty() && bounds_valid;
}

bool TsModuleVkWorkmail::is_config_variable_optional(const std::string& name) {
  namespace keys = vk_workmail::keys;
  static const std::map<std::string, bool> optional_variables = {
      {keys::url, false},
      {keys::token, false},
      {keys::max_message_size, false},
      {keys::keepalive_time_ms, true},
      {keys::keepalive_timeout_ms, true},
      {keys::threads_number, false},
      {keys::left_bound_of_emails, true},
      {keys::right_bound_of_emails, true},
      {keys::allow_work_with_incompatible_versions, true},
  };
  const auto found = optional_variables.find(name);
  // A name that is not in the table counts as optional.
  return found == optional_variables.end() || found->second;
}

// Raises n to at least 1 in the caller's variable. A count above what the machine supports is only
// warned about and kept: with 8 hardware threads, 16 stays 16 and 0 becomes 1.
void check_threads_number(int& n) {
  if (n <= 0) {
    TsLog(TsLogLvl::Warning) << "Specified threads number " << n
                             << " is not allowed. Process will run in 1 thread" << std::endl;
    n = 1;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency give 0 when the number cannot be told, so 0 must not be
  // compared as a real limit. In the other branch n is at least 1 and the cast keeps its value.
  if (hardware == 0) {
    TsLog(TsLogLvl::Warning) << "Can't calculate the number of concurrent threads supported" << std::endl;
  } else if (hardware < static_cast<unsigned>(n)) {
    TsLog(TsLogLvl::Warning) << "The recommended number of threads on this machine is " << hardware
                             << ", the "
                                "specified value: "
                             << n << std::endl;
  }
}

// Gives a number only if the flag parameter is true and the number parameter is there and can be
// parsed. Every other case gives nullopt, which makes choose_threads_number fall back to the
// configuration; no case is an error for the caller.
std::optional<int> get_threads_number_from_parameters(const TsModuleVkWorkmail& module) {
  namespace keys = vk_workmail::keys;
  std::string flag;
  if (!module.get_special_parameter(keys::set_threads_number, flag) ||
      !voduvuva_common::is_true_string(flag)) {
    return std::nullopt;
  }
  std::string text;
  if (!module.get_special_parameter(keys::threads_number, text)) {
    TsLog(TsLogLvl::Warning) << "Can't find special parameter " << quote(keys::threads_number) << std::endl;
    return std::nullopt;
  }
  try {
    int threads = std::stoi(text);
    // A negative number is corrected here and not refused as in the configuration file: "-2" gives
    // 1 with a warning.
    check_threads_number(threads);
    return threads;
  } catch (const std::exception& e) {
    TsLog(TsLogLvl::Warning) << "Can't parse 'threads_number' from parameters "
                             << " due to the parse error: " << e.what() << std::endl;
    return std::nullopt;
  }
}

// The parameter wins over the configuration. Both numbers must have been through
// check_threads_number before, because the casts would turn a negative one into a huge count.
unsigned choose_threads_number(const std::optional<int>& from_parameters, int from_config) {
  if (from_parameters) {
    TsLog(TsLogLvl::Info) << "Number of threads (from parameters): " << *from_parameters << std::endl;
    return static_cast<unsigned>(*from_parameters);
  }
  TsLog(TsLogLvl::Info) << "Number of threads (from config file): " << from_config << std::endl;
  return static_cast<unsigned>(from_config);
}
