// veloxa-account-server: the reference account server of the tests, to run by
// hand against `veloxa sync` (scripts/account-server.sh starts it).
//
//   veloxa-account-server [--port N] [--answer NAME]... [--hold-ms N]
//
// It listens on 127.0.0.1 only, logs every request with its decoded
// parameters and checksum check, and answers the exchanges with the named
// answers in turn (the last one repeated). It runs until interrupted.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "support/account_server.h"

namespace {

constexpr char kHelp[] = R"(usage: veloxa-account-server [--port N] [--answer NAME]... [--hold-ms N]

The reference account server on 127.0.0.1: it checks each request's checksum,
logs the request and answers exchanges with the given answers in turn (the
last one repeated; default: full). It also serves the filter lists,
dictionary and installer its answers name. Stop it with Ctrl-C.

  --port N      the port to listen on (default: one the system picks)
  --answer NAME an answer to the next exchange; repeat for a sequence
  --hold-ms N   how long a no-answer exchange holds the connection before
                closing it (default: until the server stops)

Answers:
)";

// Returns the exit code for bad usage, so that main can report and leave in one statement.
int Usage(const std::string& message) {
  std::cerr << "veloxa-account-server: " << message << "\n"
            << "Try 'veloxa-account-server --help'.\n";
  return 2;
}

// Accepts plain decimal digits from 0 to maximum. The digit test comes first because strtoul alone
// would also take leading blanks and signs, and would turn "-1" into a huge value. A number too
// long for unsigned long comes back as ULONG_MAX, which is above both limits used here. *value is
// written even when the range test fails: "70000" as a port stores 70000 and returns false.
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoul(text.c_str(), nullptr, 10);
  return *value <= maximum;
}

}  // namespace

int main(int argc, char** argv) {
  using veloxa::testing::AccountAnswer;
  std::vector<std::string> args(argv + 1, argv + argc);
  // 0 leaves the choice of port to the system.
  unsigned long port = 0;
  unsigned long hold_ms = 0;
  std::vector<AccountAnswer> answers;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option given last, without its value, matches none of the value branches and is reported
    // as an unexpected argument.
    const bool has_value = i + 1 < args.size();
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      for (const AccountAnswer answer : veloxa::testing::AllAccountAnswers()) {
        std::cout << "  " << veloxa::testing::AccountAnswerName(answer) << "\n";
      }
      return 0;
    } else if (arg == "--port" && has_value) {
      // The index moves on inside the condition, so args[i] in the message is already the rejected
      // value, not the option.
      if (!ParseNumber(args[++i], 65535, &port)) return Usage("bad port " + args[i]);
    } else if (arg == "--hold-ms" && has_value) {
      // The limit is one day: 24 * 60 * 60 * 1000 milliseconds.
      if (!ParseNumber(args[++i], 86400000, &hold_ms)) return Usage("bad time " + args[i]);
    } else if (arg == "--answer" && has_value) {
      const auto answer = veloxa::testing::AccountAnswerByName(args[++i]);
      if (!answer) return Usage("unknown answer " + args[i]);
      answers.push_back(*answer);
    } else {
      return Usage("unexpected argument " + arg);
    }
  }
  if (answers.empty()) answers.push_back(AccountAnswer::kFull);

  // Ctrl-C and termination are waited for below, not delivered to a thread.
  sigset_t stop_signals;
  // The mask has to be set before the server is created, because new threads inherit it from the
  // thread that starts them. A thread with these signals unblocked could take Ctrl-C, and the
  // process would end without reaching sigwait.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    veloxa::testing::AccountServer server(static_cast<uint16_t>(port));
    server.SetAnswers(answers);
    server.SetHoldMilliseconds(static_cast<uint32_t>(hold_ms));
    std::mutex output;
    server.SetLogger([&output](const std::string& line) {
      std::lock_guard<std::mutex> lock(output);
      std::cout << line << std::flush;
    });
    // Prints the port the server reports, since the requested one may be 0.
    std::cout << "Veloxa reference account server on 127.0.0.1:" << server.port() << "\n"
              << "answers:";
    for (const AccountAnswer answer : answers) {
      std::cout << " " << veloxa::testing::AccountAnswerName(answer);
    }
    std::cout << " (the last one repeated)\n"
              << "use: VELOXA_ACCOUNT_SERVER=127.0.0.1:" << server.port()
              << " veloxa sync   (or veloxa sync --server 127.0.0.1:" << server.port() << ")\n"
              << std::flush;
    int received = 0;
    // Blocks the main thread until one of the two signals arrives. One sent during start-up stays
    // pending and is picked up here, so the run still ends by leaving the block and destroying the
    // server.
    sigwait(&stop_signals, &received);
    std::cout << "stopped\n";
  } catch (const std::exception& error) {
    std::cerr << "veloxa-account-server: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
