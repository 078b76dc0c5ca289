// fake_workmail_server: the stand-in VK WorkMail backup service as a program.
//
//   fake_workmail_server --key FILE --cert FILE [--seed FILE] [--generate key=value,...]
//       [--token TEXT | --token-file FILE] [--version TEXT] [--commit-hash TEXT] [--protocol-version TEXT]
//       [--server-time N] [--knobs FILE] [--port-file FILE] [--request-log FILE]
//       [--dump-file FILE] [--dump-mode full|content] [--dump-format json|objects]
//
// It listens on 127.0.0.1 with a port the system picks and prints "PORT <n>" on standard output once it
// listens (and writes the number to --port-file, replaced atomically). --seed reads the state (JSON,
// see fake_workmail/state.h); --generate adds a generated domain (keys of GenerateSpec: domain, users,
// letters, letter_size, calendars, events, contacts, seed, base_time). --knobs names the knob file,
// read at start and re-read before each call when it changed (see fake_workmail/knobs.h). The request
// log is appended as JSON lines. SIGUSR1 writes the state to --dump-file; SIGTERM, SIGINT and SIGHUP
// write it and stop the server, exit status 0. The dump is the JSON document of a seed file (json, the
// default) or one line per object in a stable order (objects), which two services can be compared by.
#include <grpc/grpc.h>
#include <pthread.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "fake_workmail/server.h"
#include "fake_workmail/test_certs.h"

namespace {

const char usage[] =
    "usage: fake_workmail_server --key FILE --cert FILE [--seed FILE] [--generate key=value,...]\n"
    "  [--token TEXT | --token-file FILE] [--version TEXT] [--commit-hash TEXT] [--protocol-version TEXT]\n"
    "  [--server-time N] [--knobs FILE] [--port-file FILE] [--request-log FILE]\n"
    "  [--dump-file FILE] [--dump-mode full|content] [--dump-format json|objects]\n";

void write_atomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (out.fail()) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

// "users=3,letters=10" -> the JSON object of a GenerateSpec.
std::string generate_json(const std::string& spec) {
  boost::json::object object;
  std::size_t start = 0;
  while (start <= spec.size()) {
    const std::size_t end = std::min(spec.find(',', start), spec.size());
    const std::string pair = spec.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) throw std::runtime_error("--generate wants key=value pairs");
    const std::string key = pair.substr(0, equals);
    const std::string value = pair.substr(equals + 1);
    if (key == "domain")
      object[key] = value;
    else
      object[key] = std::stoll(value);
  }
  return boost::json::serialize(object);
}

// The signals that stop the server or have it dump its state.
sigset_t stop_and_dump_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, signal_number);
  return signals;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << usage;
      return 0;
    }
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::cerr << usage;
      return 2;
    }
    options[name.substr(2)] = argv[++i];
  }
  static const char* const known[] = {
      "key",        "cert",      "seed",        "generate",         "token",
      "token-file", "version",   "commit-hash", "protocol-version", "server-time",
      "knobs",      "port-file", "request-log", "dump-file",        "dump-mode",
      "dump-format"};
  for (const auto& [name, value] : options)
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
      std::cerr << "fake_workmail_server: unknown option --" << name << "\n" << usage;
      return 2;
    }
  if (!options.count("key") || !options.count("cert")) {
    std::cerr << usage;
    return 2;
  }

  try {
    fake_workmail::State state;
    if (options.count("seed"))
      state = fake_workmail::state_from_json(fake_workmail::read_file(options["seed"]));
    if (options.count("generate")) {
      auto generated = fake_workmail::generate_state(
          fake_workmail::generate_spec_from_json(generate_json(options["generate"])));
      for (auto& domain : generated.domains) state.domains.push_back(std::move(domain));
    }
    fake_workmail::Settings settings;
    if (options.count("token")) settings.token = options["token"];
    if (options.count("token-file")) {
      settings.token = fake_workmail::read_file(options["token-file"]);
      while (!settings.token.empty() && (settings.token.back() == '\n' || settings.token.back() == '\r'))
        settings.token.pop_back();
    }
    if (options.count("version")) settings.version = options["version"];
    if (options.count("commit-hash")) settings.commit_hash = options["commit-hash"];
    if (options.count("protocol-version")) settings.protocol_version = options["protocol-version"];
    if (options.count("server-time")) settings.server_time = std::stoll(options["server-time"]);
    if (options.count("knobs")) settings.knob_file = options["knobs"];
    if (options.count("request-log")) settings.request_log_file = options["request-log"];
    const std::string dump_file = options.count("dump-file") ? options["dump-file"] : "";
    const std::string dump_mode = options.count("dump-mode") ? options["dump-mode"] : "full";
    if (dump_mode != "full" && dump_mode != "content")
      throw std::runtime_error("--dump-mode is full or content");
    const auto mode = dump_mode == "full" ? fake_workmail::DumpMode::full : fake_workmail::DumpMode::content;
    const std::string dump_format = options.count("dump-format") ? options["dump-format"] : "json";
    if (dump_format != "json" && dump_format != "objects")
      throw std::runtime_error("--dump-format is json or objects");
    const auto dump_text =
        dump_format == "json" ? fake_workmail::state_to_json : fake_workmail::state_to_object_lines;

    const sigset_t signals = stop_and_dump_signals();
    fake_workmail::Server server(std::move(state), settings);
    server.start(fake_workmail::read_file(options["key"]), fake_workmail::read_file(options["cert"]));
    if (options.count("port-file"))
      write_atomically(options["port-file"], std::to_string(server.port()) + "\n");
    std::cout << "PORT " << server.port() << std::endl;

    const auto dump = [&] {
      if (!dump_file.empty()) write_atomically(dump_file, dump_text(server.state(), mode));
    };
    for (;;) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) continue;
      dump();
      if (received != SIGUSR1) break;
    }
    server.stop();
    dump();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "fake_workmail_server: " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before gRPC starts any thread: every thread inherits the mask, so the signals wait for the
  // sigwait of run and never end the process on a thread of gRPC's.
  const sigset_t signals = stop_and_dump_signals();
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    std::cerr << "fake_workmail_server: cannot block the stop signals" << std::endl;
    return 1;
  }
  grpc_init();  // held for the whole run, see shut_down_grpc
  const int status = run(argc, argv);
  fake_workmail::shut_down_grpc();
  return status;
}
