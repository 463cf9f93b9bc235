// lomund-signal-server: the signal server for local sessions and tests.
//   --listen ADDRESS:PORT   where to listen (127.0.0.1:0, any free port, by default); prints the port
//   --grace-ms N            how long a share outlives its host's connection (3000)
//   --hold-joins            joins wait for their host instead of failing
//   --page DIR              serve DIR over plain HTTP on the same port
//   --tls-cert F --tls-key F   serve TLS (wss://) with this PEM chain and key

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lomund/signal_server/server.h"

namespace {

using lomund::signal_server::ServerOptions;

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseListen(std::string_view text, ServerOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  options.address = std::string(address);
  return !address.empty() && ParseNumber(text.substr(colon + 1), options.port);
}

int Usage(const std::string& problem) {
  fmt::print(stderr, "lomund-signal-server: {}\n", problem);
  fmt::print(stderr,
             "usage: lomund-signal-server [--listen ADDRESS:PORT] [--grace-ms N] [--hold-joins] [--page DIR] "
             "[--tls-cert FILE --tls-key FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  options.keepRecords = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--hold-joins") {
      options.holdJoins = true;
    } else if (arg == "--listen" && has_value) {
      if (!ParseListen(argv[++i], options)) return Usage("--listen takes ADDRESS:PORT");
    } else if (arg == "--grace-ms" && has_value) {
      std::int64_t grace = 0;
      if (!ParseNumber(std::string_view(argv[++i]), grace) || grace < 0) return Usage("--grace-ms takes a number");
      options.grace = std::chrono::milliseconds(grace);
    } else if (arg == "--page" && has_value) {
      options.pageDir = argv[++i];
    } else if (arg == "--tls-cert" && has_value) {
      options.tlsCert = argv[++i];
    } else if (arg == "--tls-key" && has_value) {
      options.tlsKey = argv[++i];
    } else {
      return Usage(fmt::format("unknown or incomplete option {}", arg));
    }
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) return Usage("--tls-cert and --tls-key go together");

  // The signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    lomund::signal_server::Server server(options);
    fmt::print("{}\n", server.port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    server.Stop();
  } catch (const std::exception& error) {
    fmt::print(stderr, "lomund-signal-server: {}\n", error.what());
    return 1;
  }
  return 0;
}
