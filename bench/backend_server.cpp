// Runs one test back end on the port given as the first argument (default 3101) until SIGINT or
// SIGTERM, for the benchmark scripts.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "appkit/http/server.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait alone
  // receives the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  appkit::StartTestHTTPServer(argc > 1 ? std::stoi(argv[1]) : 3101);
  int received = 0;
  sigwait(&stop, &received);
  std::_Exit(0);
}
