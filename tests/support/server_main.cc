// tolvek_test_server: the test servers as a program, for tests outside C++
// (the Python tests, the README's example).
//
//   tolvek_test_server [--listen ADDR | --port N] [--script FILE]
//                      [--tls-cert PEM --tls-key PEM]
//                      [--toy [--database NAME] [--data-dir DIR | --postgres CONNINFO]
//                       [--heartbeat-ms N] [--keys-per-segment N]]
//
// With --toy the Catalog and Transactor methods are served by a toy
// transactor (toy_transactor.h) publishing to <DIR>/store or to the
// PostgreSQL database; scripted answers still come first.
//
// ADDR is "127.0.0.1:0" (the default: a free port), "host:port" or
// "unix:/path/to/socket". The first line written to stdout is
// "listening <endpoint>". Commands (control.h) are then read from the
// script file, if given, and from stdin, one answer line each on stdout;
// "quit" stops the server. At the end of stdin the server keeps serving.
// SIGTERM or SIGINT stops it cleanly: calls in flight are cancelled, the
// socket file is removed, and the program exits with status 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/control.h"
#include "tests/support/scripted_server.h"
#include "tests/support/toy_transactor.h"

namespace {

using tolvek_test::Control;
using tolvek_test::ListenOn;
using tolvek_test::ScriptedServer;

struct Options {
  ListenOn listen;
  std::optional<std::string> script;
  bool toy = false;
  tolvek_test::ToyConfig toy_config;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "tolvek_test_server: %s\n"
               "usage: tolvek_test_server [--listen ADDR | --port N] [--script FILE]\n"
               "                          [--tls-cert PEM --tls-key PEM]\n"
               "                          [--toy [--database NAME] [--data-dir DIR | --postgres CONNINFO]\n"
               "                           [--heartbeat-ms N] [--keys-per-segment N]]\n",
               why.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t number(const std::string& text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) usage("bad number " + text);
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  std::optional<std::string> cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--listen") {
      o.listen.address = value();
    } else if (arg == "--port") {
      o.listen.address = "127.0.0.1:" + value();
    } else if (arg == "--script") {
      o.script = value();
    } else if (arg == "--tls-cert") {
      cert = read_file(value());
    } else if (arg == "--tls-key") {
      key = read_file(value());
    } else if (arg == "--toy") {
      o.toy = true;
    } else if (arg == "--database") {
      o.toy_config.database = value();
    } else if (arg == "--data-dir") {
      o.toy_config.data_dir = value();
    } else if (arg == "--postgres") {
      o.toy_config.postgres = value();
    } else if (arg == "--heartbeat-ms") {
      o.toy_config.heartbeat_interval_ms = number(value());
    } else if (arg == "--keys-per-segment") {
      o.toy_config.layout.keys_per_segment = number(value());
    } else {
      usage("unknown argument " + arg);
    }
  }
  if (cert.has_value() != key.has_value()) usage("--tls-cert and --tls-key go together");
  if (cert) o.listen.tls = tolvek_test::ServerTls{*cert, *key};
  if (o.toy_config.data_dir && o.toy_config.postgres) usage("--data-dir and --postgres exclude each other");
  return o;
}

std::mutex stop_mu;
std::condition_variable stop_cv;
bool stop_requested = false;

void request_stop() {
  std::lock_guard lk(stop_mu);
  stop_requested = true;
  stop_cv.notify_all();
}

void answer(const std::string& line) {
  static std::mutex out_mu;
  std::lock_guard lk(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs commands until "quit" (true) or the end of the input (false).
bool run_commands(std::istream& in, Control& control) {
  std::string line;
  while (std::getline(in, line)) {
    if (line == "quit" || line == "quit\r") return true;
    answer(control.execute(line));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  // Signals are taken by one thread with sigwait; every other thread,
  // gRPC's included, inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    request_stop();
  }).detach();

  std::unique_ptr<tolvek_test::ToyTransactor> toy;
  if (options.toy) toy = std::make_unique<tolvek_test::ToyTransactor>(options.toy_config);
  auto server = std::make_unique<ScriptedServer>(
      options.listen, toy ? toy->handlers() : std::map<std::string, tolvek_test::Handler>{});
  Control control(*server, toy.get());
  answer("listening " + server->endpoint());

  bool quit = false;
  if (options.script) {
    std::ifstream in(*options.script);
    if (!in) {
      std::fprintf(stderr, "tolvek_test_server: cannot read %s\n", options.script->c_str());
      return 2;
    }
    quit = run_commands(in, control);
  }
  if (quit) {
    request_stop();
  } else {
    // The reader thread may still be blocked on stdin when the program
    // ends; it touches nothing but the server, which outlives it until exit.
    std::thread([&control] {
      if (run_commands(std::cin, control)) request_stop();
    }).detach();
  }

  {
    std::unique_lock lk(stop_mu);
    stop_cv.wait(lk, [] { return stop_requested; });
  }
  server->stop();
  if (options.listen.address.rfind("unix:", 0) == 0) {
    std::error_code ec;
    std::filesystem::remove(options.listen.address.substr(5), ec);
  }
  std::fflush(stdout);
  // Leave without running destructors under the detached stdin reader.
  std::_Exit(0);
}
