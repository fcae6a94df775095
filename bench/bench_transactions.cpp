// Time of one service transaction against the simulated converter on a
// pseudo-terminal: from the request's first byte written to the result, for
// ReadValues and SendCommand, measured by the transaction code itself on a
// monotonic clock. Not a test: run by hand, figures in docs/performance.md.
//
// The floor is the line: 16 bytes (request and reply) at the converter's
// 9613 baud take 16.6 ms, plus the converter's latency until its main loop
// picks the request up.
#include "Korvel_GUI_transactions.h"
#include "Korvel_protocol.h"
#include "sim_converter.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Figures {
    int failed = 0;
    std::vector<double> ms;
};

void report(const char* what, Figures& f) {
    std::sort(f.ms.begin(), f.ms.end());
    if (f.ms.empty()) {
        std::printf("%-12s no successful transaction, %d failed\n", what, f.failed);
        return;
    }
    const auto at = [&](double q) {
        return f.ms[static_cast<size_t>(q * static_cast<double>(f.ms.size() - 1))];
    };
    std::printf("%-12s n=%zu failed=%d  min %.2f ms  median %.2f ms  p95 %.2f ms  worst %.2f ms\n",
                what, f.ms.size(), f.failed, f.ms.front(), at(0.5), at(0.95), f.ms.back());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 300;
    if (n <= 0) {
        std::fprintf(stderr, "usage: %s [TRANSACTIONS_EACH]\n", argv[0]);
        return 2;
    }
    SimConverter sim;
    if (!sim.started()) {
        std::fprintf(stderr, "korvel_sim did not start: %s\n", qPrintable(sim.errors()));
        return 1;
    }
    QThread::msleep(1500); // past the converter's start-up
    TGuiState s;
    s.com_port = sim.port();
    s.connected = 1;
    SerialTransactions link{s};
    Figures reads;
    Figures writes;
    for (int i = 0; i < n; ++i) {
        int v[3];
        if (link.ReadValues(SC_GET_STATUS, v)) {
            reads.ms.push_back(static_cast<double>(link.last().write_to_result_us) / 1000.0);
        } else {
            ++reads.failed;
        }
        QThread::msleep(30);
        if (link.SendCommand(SC_SETPOINTS, 5400, 6200, 1)) {
            writes.ms.push_back(static_cast<double>(link.last().write_to_result_us) / 1000.0);
        } else {
            ++writes.failed;
        }
        QThread::msleep(30);
    }
    report("ReadValues", reads);
    report("SendCommand", writes);
    std::printf("line time of 16 bytes at 9613 baud: %.2f ms\n", 16 * 10 * 1000.0 / 9613.0);
    return 0;
}
