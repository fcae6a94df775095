// Stop signals; see Cli_stop.h.
#include "Cli_stop.h"

#include "Cli_exit.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t g_stop = 0;

// Only stores a number, as little else is allowed inside a signal handler.
void onSignal(int signal) {
    g_stop = signal;
}

} // namespace

void InstallStopSignals() {
    struct sigaction sa {};
    // No flags are set, so a blocking call is interrupted and not restarted.
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool StopRequested() {
    return g_stop != 0;
}

int StopSignal() {
    return g_stop;
}

// SIGINT, number 2, gives 130.
int StopExitCode() {
    return EXIT_SIGNAL_BASE + g_stop;
}

void RequestStop(int signal) {
    g_stop = signal;
}
