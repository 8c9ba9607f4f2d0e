// korvexa-signal: runs the signaling service until SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "signal/options.hpp"
#include "signal/pairing.hpp"
#include "signal/service.hpp"

int main(int argc, char** argv) {
  using namespace korvexa;
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<signal::Config> config = signal::parse_options(args);
  if (!config) {
    if (config.error().code == "help") {
      std::fputs(signal::usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "korvexa-signal: %s\n\n%s", config.error().code.c_str(),
                 signal::usage().c_str());
    return 2;
  }

  // The runtime's threads inherit the mask: only this thread takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  bool secure = !config->cert_file.empty();
  std::string address = config->address;
  std::shared_ptr<signal::Service> service = signal::Service::make(std::move(*config));
  signal::serve_pairing(*service);
  Result<std::uint16_t> port = service->start();
  if (!port) {
    std::fprintf(stderr, "korvexa-signal: %s\n", port.error().code.c_str());
    return 1;
  }
  std::printf("korvexa-signal: listening on %s port %u (%s)\n", address.c_str(), *port,
              secure ? "wss" : "ws");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  service->stop();
  // The connections end on the runtime's threads; give them a moment, then
  // leave without running static destructors under those threads.
  for (int i = 0; i < 20 && !service->connections().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::fflush(stdout);
  std::_Exit(0);
}
