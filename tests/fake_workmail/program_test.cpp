// The fake_workmail_server program: start, "PORT" line, knob file, dumps on SIGTERM.
#include <signal.h>

#include <fstream>

#include "fixture.h"
#include "proto/backup.grpc.pb.h"
#include "test_support/child.h"

namespace fake_workmail_test {
namespace {

// The program with its standard output on a pipe; killed if the test leaves it running.
class Program : public test_support::Child {
 public:
  // Both arguments for the base class come from static functions, because they are needed before
  // the Program object itself exists. Tests then call line() to wait for the start or the end of
  // output, and stop() to end the program and get its exit code.
  explicit Program(std::vector<std::string> arguments)
      : Child(command(std::move(arguments)), output_pipe()) {}

  // The next line of standard output, empty at its end.
  std::string line() {
    std::string text;
    // The line break is put back so that a blank line gives "\n" and only the end of the output
    // gives an empty string.
    return read_line(text) ? text + "\n" : "";
  }
  // Stops the program with SIGTERM; its exit code, -1 when it did not exit.
  int stop() {
    // Inside the class this name finds the member of Child, not the C function from signal.h. It
    // sends the signal, and wait() then collects the result.
    signal(SIGTERM);
    const test_support::ChildResult result = wait();
    // A program that dies of the signal gives -1, so the tests that expect 0 also prove that it
    // handles SIGTERM and exits by itself.
    return result.signal == 0 ? result.exit_code : -1;
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FAKE_WORKMAIL_SERVER_PROGRAM);
    return arguments;
  }
  static test_support::ChildOptions output_pipe() {
    test_support::ChildOptions options;
    options.output_pipe = true;
    return options;
  }
};

void write_text(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the whole text is in the file
  // before anyone else opens it.
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(ServerProgram, ServesTheSeedHonoursKnobsAndDumpsOnStop) {
  test_support::TempDir directory("fake-workmail-program");
  const std::string seed = directory.path() + "/seed.json";
  const std::string knobs = directory.path() + "/knobs.json";
  const std::string dump = directory.path() + "/dump.json";
  const std::string port_file = directory.path() + "/port";
  const std::string log = directory.path() + "/requests.log";
  write_text(seed, seed_json);
  // The program starts with a fault on one method only. Code 13 is the INTERNAL status that the
  // Domains call expects below.
  write_text(knobs, R"({"faults": [{"method": "BackupMailbox/Domains", "action": "fail", "code": 13}]})");
  Program program({"--key",         certificates().server_key_path,
                   "--cert",        certificates().server_cert_path,
                   "--seed",        seed,
                   "--generate",    "domain=gen.test,users=2,letters=3",
                   "--token",       token,
                   "--server-time", "777",
                   "--knobs",       knobs,
                   "--port-file",   port_file,
                   "--request-log", log,
                   "--dump-file",   dump});
  // Reading this line also waits until the program is up, so no sleep or retry is needed before
  // the first call.
  const std::string first = program.line();
  ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
  // The five characters of "PORT " are cut off, and stoi stops at the line break: "PORT 4000\n"
  // gives 4000.
  const int port = std::stoi(first.substr(5));
  EXPECT_EQ(std::stoi(fake_workmail::read_file(port_file)), port);

  const auto channel = channel_to(port, certificates().ca_pem);
  auto stub = backupserver::BackupMailbox::NewStub(channel);
  {
    grpc::ClientContext context;
    backupserver::VersionResponse version;
    // The fault names Domains, so GetVersion must still work while it is active.
    ASSERT_TRUE(stub->GetVersion(&context, backupserver::Empty(), &version).ok());
    const auto time = context.GetServerInitialMetadata().find("x-server-time");
    ASSERT_NE(time, context.GetServerInitialMetadata().end());
    EXPECT_EQ(std::string(time->second.data(), time->second.size()), "777");
  }
  backupserver::DomainsRequest request;
  request.set_token(token);
  {
    grpc::ClientContext context;
    std::vector<backupserver::DomainsResponse> domains;
    EXPECT_EQ(read_all(stub->Domains(&context, request), domains).error_code(), grpc::StatusCode::INTERNAL);
  }
  // The new knobs are written beside the old file and renamed over it. A rename replaces the file
  // in one step, so the running program cannot read a half-written one.
  write_text(knobs + ".new", R"({"faults": []})");
  ASSERT_EQ(std::rename((knobs + ".new").c_str(), knobs.c_str()), 0);
  {
    grpc::ClientContext context;
    std::vector<backupserver::DomainsResponse> domains;
    // The next call must already follow the new file, without a restart.
    ASSERT_TRUE(read_all(stub->Domains(&context, request), domains).ok());
    // Two domains come from the seed, and the generated one is added after them.
    ASSERT_EQ(domains.size(), 3u);
    EXPECT_EQ(domains[2].domain(), "gen.test");
  }

  // The dump is written when the program stops, so it can be read only after this.
  EXPECT_EQ(program.stop(), 0);
  const auto dumped = fake_workmail::state_from_json(fake_workmail::read_file(dump));
  // The expected state is built the same way as the program's: the seed first, then the domain
  // made from the values given to --generate. The calls above only read, so nothing else may
  // differ.
  auto expected = fake_workmail::state_from_json(seed_json);
  fake_workmail::GenerateSpec spec;
  spec.domain = "gen.test";
  spec.users = 2;
  spec.letters = 3;
  expected.domains.push_back(fake_workmail::generate_state(spec).domains.front());
  EXPECT_EQ(fake_workmail::state_to_json(dumped), fake_workmail::state_to_json(expected));
  const std::string requests = fake_workmail::read_file(log);
  EXPECT_NE(requests.find("\"method\":\"BackupMailbox/Domains\""), std::string::npos);
  // Both Domains calls carried the token, and the log must record the calls without it.
  EXPECT_EQ(requests.find(token), std::string::npos);
}

// The object-by-object dump, in the mode asked for, when the server stops.
TEST(ServerProgram, DumpsObjectByObject) {
  test_support::TempDir directory("fake-workmail-program");
  const std::string seed = directory.path() + "/seed.json";
  const std::string dump = directory.path() + "/dump.txt";
  write_text(seed, seed_json);
  Program program({"--key", certificates().server_key_path, "--cert", certificates().server_cert_path,
                   "--seed", seed, "--dump-file", dump, "--dump-mode", "content", "--dump-format",
                   "objects"});
  // Waiting for this line keeps the SIGTERM from reaching a program that is still starting and has
  // nothing to dump yet.
  ASSERT_EQ(program.line().rfind("PORT ", 0), 0u);
  EXPECT_EQ(program.stop(), 0);
  EXPECT_EQ(fake_workmail::read_file(dump),
            fake_workmail::state_to_object_lines(fake_workmail::state_from_json(seed_json),
                                                 fake_workmail::DumpMode::content));
}

TEST(ServerProgram, RefusesBadOptions) {
  const std::string key = certificates().server_key_path;
  const std::string cert = certificates().server_cert_path;
  // The cases are a missing key, an unknown option, files that do not exist, and a bad dump
  // format. The last has a valid key and certificate, so only the format can be the reason for the
  // refusal.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--cert", "x"}, std::vector<std::string>{"--bogus", "1"},
        std::vector<std::string>{"--key", "/nonexistent/key", "--cert", "/nonexistent/cert"},
        std::vector<std::string>{"--key", key, "--cert", cert, "--dump-format", "xml"}}) {
    Program program(arguments);
    // The output must end without a PORT line, which shows that the program never announced itself
    // as ready.
    EXPECT_EQ(program.line(), "");
    EXPECT_NE(program.stop(), 0);
  }
}

}  // namespace
}  // namespace fake_workmail_test
