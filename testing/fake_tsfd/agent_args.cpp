/*
 * Turns the agent's argument list into a CommandLine, or throws an AgentError with code 1 at the
 * first thing that does not fit. parse_command_line first sorts the arguments into values and
 * flags with the help of the switch table, then finds the one operation they select and whether it
 * works on a local archive. rules_for gives the switches for that pair, and the given ones are
 * matched against it in both directions: needed but absent, and present but not allowed. The
 * contents of the values are checked last, by check_values.
 */
#include "agent_args.h"

#include <algorithm>
#include <sstream>

namespace fake_tsfd {
namespace {

struct SwitchSpec {
  const char* name;
  bool takes_value;
};

// Every switch that the module's command lines pass.
const SwitchSpec known_switches[] = {
    {"-a", true},
    {"-2", false},
    {"-5", false},
    {"-b", true},
    {"-t", true},
    {"-c", true},
    {"-P", true},
    {"-p", true},
    {"-e", true},
    {"-x", true},
    {"-S", true},
    {"-z", true},
    {"-A", true},
    {"-n", true},
    {"-m", true},
    {"-M", true},
    {"-N", true},
    {"-T", true},
    {"-s", true},
    {"-g", true},
    {"-X", true},
    {"-C", true},
    {"-k", true},
    {"-F", true},
    {"-U", true},
    {"-Z", true},
    {"-u", true},
    {"-l", true},
    {"-v", true},
    {"-R", true},
    {"-r", true},
    {"-d", true},
    {"-E", false},
    {"-f", true},
    {"--add", true},
    {"--numeric-owner", false},
    {"--memory-threshold", true},
    {"--net-interface", true},
    {"--ipv", true},
    {"--passin", true},
    {"--sign", true},
    {"--set-to-numeric", false},
    {"--verify", false},
    {"--public-key", true},
};

// Compares whole names, so joined forms such as "-b5" are not recognised. The result points into
// the static table and stays valid; null means an unknown name.
const SwitchSpec* find_switch(const std::string& name) {
  for (const auto& spec : known_switches) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// What one operation takes: each required group is a list of alternatives of which exactly one must be
// given ("-2|-5"); the optional switches may be given once.
struct OperationRules {
  // Alternatives in a group are separated by '|', which parse_command_line splits; a group without
  // '|' is simply a required switch.
  std::vector<std::string> required;
  std::vector<std::string> optional;
};

const std::vector<std::string> tuning_switches = {
    "-g", "--passin",           "--sign",          "-p",    "-C", "-k",
    "-z", "--memory-threshold", "--net-interface", "--ipv", "-e"};

// Takes extra by value and appends the shared list to that copy, so tuning_switches itself is not
// changed.
std::vector<std::string> with_tuning(std::vector<std::string> extra) {
  extra.insert(extra.end(), tuning_switches.begin(), tuning_switches.end());
  return extra;
}

// The switches that select the operation appear in its required groups too; without that they
// would be refused later as not belonging to it. A switch added to known_switches must also be
// listed here for each operation that takes it.
OperationRules rules_for(Operation operation, bool autonomous) {
  switch (operation) {
    case Operation::backup:
      if (autonomous) {
        return {{"-a", "-2|-5", "-b", "-t", "-c", "-x", "-A", "-n", "-m"},
                with_tuning({"--numeric-owner", "-S", "-X"})};
      }
      // Compared with the local form, this one drops -n, requires -M, -N, -T and -s, and lets -P
      // stand in for -c.
      return {{"-a", "-2|-5", "-b", "-t", "-c|-P", "-x", "-A", "-M", "-N", "-T", "-s", "-m"},
              with_tuning({"--numeric-owner", "-S", "-X"})};
    case Operation::append:
      if (autonomous) return {{"-a", "-2|-5", "-b", "-u", "--add", "-A"}, tuning_switches};
      return {{"-a", "-2|-5", "-b", "-t", "-U|-Z", "--add", "-M", "-T", "-s", "-m", "-A"}, tuning_switches};
    case Operation::base_backup:
      return {{"-a", "-2|-5", "-b", "-t", "-F", "-M", "-T", "-s", "-m", "-A"}, tuning_switches};
    case Operation::listing:
      return {{"-l", "-v"}, {}};
    case Operation::restore:
      if (autonomous) {
        return {{"-a", "-2|-5", "-b", "-t", "-r", "-d"},
                {"-C", "-k", "-E", "-p", "-f", "--set-to-numeric", "-e"}};
      }
      return {{"-a", "-2|-5", "-b", "-t", "-R", "-M", "-T", "-s", "-m", "-d"},
              {"-C", "-k", "-E", "-p", "-f", "--set-to-numeric", "-e"}};
    case Operation::verify:
      return {{"-n", "-g", "--verify", "--public-key"}, {}};
  }
  return {};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline yields no part after a trailing separator, so it is added here: "a:1," gives "a:1" and
  // "". In -e that empty part is then refused for its missing colon. An empty text gives no parts.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

[[noreturn]] void refuse(const std::string& message) {
  throw AgentError(1, message);
}

// The limit of 19 digits keeps the number within 64 unsigned bits: the largest,
// 9999999999999999999, is below 2^64. Signs, blanks and the empty string fail.
bool is_unsigned_decimal(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The words and names that the agent accepts in the values of its switches.
void check_values(const CommandLine& line) {
  for (const char* name : {"-b", "-t", "-p", "--memory-threshold", "-v"}) {
    // Only switches that were given are checked; whether they had to be given was settled by the
    // rules before this call.
    if (line.has(name) && !is_unsigned_decimal(line.value(name))) {
      refuse(std::string("switch ") + name + " takes an unsigned decimal number, got '" + line.value(name) +
             "'");
    }
  }
  if (line.has("-A")) {
    const std::string mode = line.value("-A");
    if (mode != "0" && mode != "1" && mode != "2") refuse("switch -A takes 0, 1 or 2, got '" + mode + "'");
  }
  if (line.has("-z")) {
    const std::string word = line.value("-z");
    if (word != "None" && word != "fast" && word != "optimal" && word != "best") {
      refuse("unknown compression type for -z: '" + word + "'");
    }
  }
  if (line.has("-e")) {
    static const std::set<std::string> setting_names = {
        "worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup",
        "memory_threshold",   "deny_memory_exceed",  "deduplication",         "restore_corrupted_blocks"};
    for (const std::string& pair : split(line.value("-e"), ',')) {
      // Only the name before the first colon is checked: "memory_threshold:80" passes, and what
      // follows the colon is not looked at.
      const auto colon = pair.find(':');
      if (colon == std::string::npos) refuse("agent setting without ':' in -e: '" + pair + "'");
      if (setting_names.count(pair.substr(0, colon)) == 0) {
        refuse("unknown agent setting in -e: '" + pair.substr(0, colon) + "'");
      }
    }
  }
  // True when exactly one of the two was given. Both are optional in the rules, so their pairing
  // has to be enforced here.
  if (line.has("-C") != line.has("-k")) refuse("switches -C and -k go together");
}

}  // namespace

const char* operation_name(Operation operation) {
  switch (operation) {
    case Operation::backup:
      return "backup";
    case Operation::append:
      return "append (--add)";
    case Operation::base_backup:
      return "base backup (-F)";
    case Operation::listing:
      return "listing (-l)";
    case Operation::restore:
      return "restore";
    case Operation::verify:
      return "verification (--verify)";
  }
  return "unknown";
}

// Gives an empty string for a flag as well as for an absent switch; has() tells these apart. An
// empty value cannot come from the parser, which refuses it.
std::string CommandLine::value(const std::string& name) const {
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const SwitchSpec* spec = find_switch(arg);
    if (spec == nullptr) {
      refuse(arg.empty() || arg[0] != '-' ? "unexpected argument '" + arg + "'"
                                          : "unknown switch '" + arg + "'");
    }
    // Must come before the value is stored, since the map assignment below would silently replace
    // the first one.
    if (line.has(arg)) refuse("switch " + arg + " is given twice");
    if (!spec->takes_value) {
      line.flags.insert(arg);
      continue;
    }
    // A value that is missing, or is the next switch, means the caller dropped an empty value.
    if (i + 1 == args.size() || find_switch(args[i + 1]) != nullptr)
      refuse("switch " + arg + " needs a value");
    if (args[i + 1].empty()) refuse("switch " + arg + " has an empty value");
    // Steps over the value, so that the loop goes on with the next switch.
    line.values[arg] = args[++i];
  }

  // The operation: exactly one of the switches that select one.
  const std::pair<const char*, Operation> selectors[] = {
      {"--verify", Operation::verify}, {"-l", Operation::listing}, {"--add", Operation::append},
      {"-F", Operation::base_backup},  {"-R", Operation::restore}, {"-r", Operation::restore},
      {"-c", Operation::backup},       {"-P", Operation::backup}};
  int selected = 0;
  for (const auto& selector : selectors) {
    // Counts different operations, not switches. -c with -P, or -R with -r, counts once and is
    // refused further down with a more exact message; -c with -l counts twice.
    if (line.has(selector.first) && (selected == 0 || line.operation != selector.second)) {
      line.operation = selector.second;
      ++selected;
    }
  }
  if (selected == 0) refuse("no operation given (one of -c, -P, --add, -F, -l, -R, -r, --verify)");
  if (selected > 1) refuse("more than one operation given");
  if (line.has("-R") && line.has("-r")) refuse("switches -R and -r exclude each other");

  // The same letter can mean different things: -n marks a local archive only for a backup, while
  // verification requires it without becoming autonomous.
  switch (line.operation) {
    case Operation::backup:
      line.autonomous = line.has("-n");
      break;
    case Operation::append:
      line.autonomous = line.has("-u");
      break;
    case Operation::restore:
      line.autonomous = line.has("-r");
      break;
    default:
      break;
  }

  const OperationRules rules = rules_for(line.operation, line.autonomous);
  std::set<std::string> allowed(rules.optional.begin(), rules.optional.end());
  const std::string what =
      std::string(operation_name(line.operation)) + (line.autonomous ? " of a local archive" : "");
  // For "-2|-5" both names become allowed, and exactly one must be present: none gives the "needs
  // switch" error, both give "takes only one of".
  for (const std::string& group : rules.required) {
    int given = 0;
    for (const std::string& name : split(group, '|')) {
      allowed.insert(name);
      if (line.has(name)) ++given;
    }
    if (given == 0) refuse("the " + what + " needs switch " + group);
    if (given > 1) refuse("the " + what + " takes only one of " + group);
  }
  // allowed is complete only after the loop above, as it collects the required names as well as
  // the optional ones.
  for (const auto& entry : line.values) {
    if (allowed.count(entry.first) == 0) refuse("switch " + entry.first + " does not belong to the " + what);
  }
  for (const std::string& flag : line.flags) {
    if (allowed.count(flag) == 0) refuse("switch " + flag + " does not belong to the " + what);
  }
  check_values(line);
  return line;
}

}  // namespace fake_tsfd
