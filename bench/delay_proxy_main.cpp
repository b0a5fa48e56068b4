// pyx-delay-proxy: the tests' delaying TCP proxy as a program, for the
// end-to-end scripts that slow one link of a whole stack (bench/e2e_*.sh).
// Listens on 127.0.0.1, forwards to a loopback target, delays every chunk
// by the given time in each direction, prints "listening: 127.0.0.1:PORT"
// once it accepts, and runs until SIGINT or SIGTERM.
//
//   pyx-delay-proxy TARGET_PORT DELAY_MS [LISTEN_PORT]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "peers/delay_proxy.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: pyx-delay-proxy TARGET_PORT DELAY_MS [LISTEN_PORT]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the proxy's thread starts, so only sigwait() below sees
  // them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const auto target = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const std::chrono::milliseconds delay(std::stoi(argv[2]));
    const auto listen = static_cast<std::uint16_t>(argc == 4 ? std::stoi(argv[3]) : 0);
    pyx::test::DelayProxy proxy("127.0.0.1", target, delay, listen);
    std::printf("listening: 127.0.0.1:%u\n", static_cast<unsigned>(proxy.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pyx-delay-proxy: %s\n", e.what());
    return 1;
  }
  return 0;
}
