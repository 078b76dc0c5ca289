#pragma once
// What the restore runs share: the state of a second service for a restore, the expected state taken
// kind by kind from the source, the comparison object by object, the granular recovery lists, and the
// fixture of a restore run with the command line that the client daemon gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/child.h"
#include "test_support/restore_list_entries.h"
#include "workmail_runs.h"

namespace e2e_restore {

namespace fs = boost::filesystem;
using e2e::contains;
using e2e::defect_warning;
using e2e::first_end;
using e2e::read_file;
using e2e::second_end;
using fake_workmail::FaultAction;
using fake_workmail::FaultKnob;
using fake_workmail::State;
using Lines = std::vector<std::string>;

inline const auto generated = &test_support::generated_domain;
inline const auto email = &test_support::generated_email;
inline const auto emails = &test_support::generated_emails;
using test_support::entries_of;

inline constexpr const char* mailboxes_only =
    "restore_profiles:no,restore_calendars:no,restore_personal_ab:no,restore_common_ab:no";

// The state of a second service for a restore: the same users and folders, no content.
inline State emptied(State state) {
  fake_workmail::clear_content(state);
  return state;
}

inline fake_workmail::User& user_of(State& state, const std::string& address) {
  fake_workmail::User* user = state.find_user(address);
  if (user == nullptr) throw std::logic_error("no user " + address);
  return *user;
}

// Takes the kinds of data of user `from` of the source into user `to` of expected: P profile,
// A personal book, C calendars, M mailbox.
inline void take(const State& source, State& expected, const std::string& from, const std::string& kinds,
                 const std::string& to) {
  const fake_workmail::User& in = *source.find_user(from);
  fake_workmail::User& out = user_of(expected, to);
  if (kinds.find('P') != std::string::npos) out.profile = in.profile;
  if (kinds.find('A') != std::string::npos) out.book = in.book;
  if (kinds.find('C') != std::string::npos) {
    out.calendar_user = in.calendar_user;
    out.calendars = in.calendars;
  }
  if (kinds.find('M') != std::string::npos) {
    out.letters = in.letters;
    out.xindex_dbs = in.xindex_dbs;
  }
}
inline void take(const State& source, State& expected, const std::string& from, const std::string& kinds) {
  take(source, expected, from, kinds, from);
}
inline void take_common_book(const State& source, State& expected) {
  expected.domains.at(0).contacts = source.domains.at(0).contacts;
}

// Every difference of actual from expected, object by object with the fields of both; empty when equal.
inline std::string differences(const State& expected, const State& actual) {
  std::string text;
  for (const auto& difference : fake_workmail::object_differences(expected, actual))
    text += difference + "\n";
  return text;
}

using restore_entries::contacts_entry;
using restore_entries::domain_entry;
using restore_entries::joined;
using restore_entries::user_entries;
using restore_entries::users_entry;

inline Lines lines_of(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A granular recovery list of users.
inline std::string users_list(const Lines& addresses) {
  std::string json = R"({"info": {"type": "list_of_email_users"})";
  for (const auto& address : addresses) json += R"(, "user": {"email": ")" + address + R"("})";
  return json + "}";
}

// The granular recovery list of letters of one user.
inline std::string letters_list(const std::string& address, const Lines& letters) {
  std::string json = R"({"info": {"type": "list_of_mailbox_messages", "email": ")" + address + R"("})";
  for (const auto& letter : letters) json += R"(, ")" + letter + R"(": {})";
  return json + "}";
}

// Copies a directory tree.
inline void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
}

// Adds `count` letters "<prefix><n>" of the folder INBOX to the catalogue's letter list of a user (a file
// "messages/<e-mail>.txt" of a snapshot, in the module's record format). Throws when it cannot.
void add_listed_letters(const fs::path& letter_list, const std::string& prefix, std::size_t count);

// The beginnings of the lines that set the restored data of a user, and the common book, against the
// backup's catalogue.
inline const std::string catalogue_line =
    "std::size_t restore_checks::check_user_against_catalogue(const boost::filesystem::path&, const "
    "restore_chain::CatalogueDirectory&, const std::string&, const restore_planning::UserKinds&, Findings&): "
    "The catalogue of the backup records ";
inline const std::string book_line =
    "std::size_t restore_checks::check_common_book_against_catalogue(const boost::filesystem::path&, const "
    "restore_chain::CatalogueDirectory&, Findings&): The catalogue of the backup records ";

class RestoreRun : public e2e::WorkmailRun {
 protected:
  void SetUp() override {
    WorkmailRun::SetUp();
    restore_tmp_ = work_.path() + "/restore";
    fs::create_directories(restore_tmp_);
  }

  // A full backup of the source into the archive "arch"; the run.
  e2e::RunResult back_up(const fake_workmail::Server& source) {
    write_config_for(source);
    auto result = run(backup_args("arch"));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result;
  }

  // The command line of a restore run, by default the last run of its task; params go with "last" into
  // -e, a granular recovery list given as JSON is written to a file for -g.
  std::vector<std::string> restore_args(const std::string& record, const std::string& snapshot,
                                        const std::string& params = "", const std::string& granular = "",
                                        bool last = true) {
    std::vector<std::string> args{"-r", record, "-d", restore_tmp_, "-m", "media1", "-T", "T1"};
    args.insert(args.end(), {"-M", snapshot});
    const std::string module_params = last ? (params.empty() ? "last:true" : "last:true," + params) : params;
    if (!module_params.empty()) args.insert(args.end(), {"-e", module_params});
    if (!granular.empty()) {
      const std::string file = work_.path() + "/entities.json";
      std::ofstream(file, std::ios::trunc) << granular;
      args.insert(args.end(), {"-g", file});
    }
    return args;
  }

  struct Restore {
    e2e::RunResult result;
    Lines list;  // the agent's restore list; empty when the agent never ran
  };

  // A restore run. When the agent is to run, the run waits in it until its restore list (-f) is read.
  Restore restore(const std::vector<std::string>& args, bool agent_runs) {
    Restore restore;
    const std::size_t calls = agent_calls().size();
    if (!agent_runs) {
      restore.result = run(args);
      EXPECT_EQ(agent_calls().size(), calls);
      return restore;
    }
    const std::string go = work_.path() + "/go-" + std::to_string(calls);
    auto process = start(args, {{"FAKE_TSFD_PAUSE_FILE", go}});
    const bool started = test_support::eventually([&] { return agent_calls().size() > calls; });
    EXPECT_TRUE(started) << process->out();
    if (started) {
      const auto argv = agent_calls().back();
      const auto at = std::find(argv.begin(), argv.end(), "-f");
      EXPECT_NE(at, argv.end());
      if (at != argv.end() && at + 1 != argv.end()) restore.list = lines_of(read_file(*(at + 1)));
    }
    std::ofstream(go) << "go";
    restore.result = finish(*process);
    return restore;
  }

  fs::path restore_directory(const std::string& record) const {
    return fs::path(restore_tmp_) / (record + ".rest");
  }

  std::string restore_tmp_;
};

}  // namespace e2e_restore
