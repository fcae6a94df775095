// korvel_line: the long run of the service tool against simulated converters
// through misbehaving lines, several side by side, with the figures printed
// as Markdown at the end.
//
//   korvel_line [--minutes M] [--runs N] [--seed S] [--fault-rate R]
//               [--sim PATH] [--dir DIR]
//
// Each run is one korvel_sim in real time, one proxy and one tool, with its
// own seed (S, S+1, ...), so a run can be repeated alone. Exit status 0 when
// the tool kept the polling rules, no corrupted frame whose sum was wrong was
// taken by either end (frame by frame), the tool never gave up on a reply
// that was in its port, it always read clamped values and came back after
// every cut.
#include "Korvel_line_run.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "Usage: korvel_line [--minutes M] [--runs N] [--seed S] [--fault-rate R] "
                         "[--sim PATH] [--dir DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double minutes = 1;
    int runs = 1;
    uint64_t seed = 1;
    double rate = 0.3;
    std::string sim = KORVEL_SIM_EXE;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char* v = argv[++i];
        if (a == "--minutes") {
            minutes = std::atof(v);
        } else if (a == "--runs") {
            runs = std::atoi(v);
        } else if (a == "--seed") {
            seed = std::strtoull(v, nullptr, 10);
        } else if (a == "--fault-rate") {
            rate = std::atof(v);
        } else if (a == "--sim") {
            sim = v;
        } else if (a == "--dir") {
            dir = v;
        } else {
            return usage();
        }
    }
    if (minutes <= 0 || runs < 1 || rate < 0 || rate > 1) {
        return usage();
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/korvel_line.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::perror("korvel_line: mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    ::mkdir(dir.c_str(), 0755);

    line::Stats total;
    std::mutex m;
    std::vector<std::string> errors;
    // QThreads: the serial port wants a thread Qt knows.
    std::vector<QThread*> threads;
    for (int r = 0; r < runs; ++r) {
        threads.push_back(QThread::create([&, r] {
            line::RunOptions o;
            o.sim_exe = sim;
            o.work_dir = dir + "/run" + std::to_string(r);
            o.seed = seed + static_cast<uint64_t>(r);
            o.ticks = static_cast<int>(minutes * 60 * 5);
            o.fault_rate = rate;
            line::Stats st;
            std::string error;
            const bool ok = line::run(o, st, error);
            std::lock_guard<std::mutex> lock(m);
            if (!ok) {
                errors.push_back(error);
            }
            total.merge(st);
        }));
        threads.back()->start();
    }
    for (QThread* t : threads) {
        t->wait();
        delete t;
    }
    for (const std::string& e : errors) {
        std::fprintf(stderr, "korvel_line: %s\n", e.c_str());
    }
    std::printf("%d runs of %.1f min, seeds %llu..%llu, fault rate %.2f\n\n%s", runs, minutes,
                static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed + static_cast<uint64_t>(runs) - 1), rate,
                line::report(total).c_str());
    const bool good = errors.empty() && total.rule_violations == 0 && total.range_violations == 0 &&
                      total.back_online == total.cuts && line::wrong_sum_taken(total) == 0 &&
                      total.tool_missed_reply == 0;
    return good ? 0 : 1;
}
