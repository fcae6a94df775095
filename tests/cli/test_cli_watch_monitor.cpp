// The live commands against the simulated converter: watch with its CSV log,
// and the monitor mode's terminal.
#include "cli_fixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

using CliWatch = CliSimTest;

TEST_F(CliWatch, CsvLogHasTimeStampsAndTheConverterValues) {
    const std::string csv = path("watch.csv");
    // Long enough for two rotations (1.6 s each) also when a loaded machine
    // makes some transactions fail and the rotation slower.
    const CliRun r = run({"watch", "--duration", "5", "--csv", csv});
    ASSERT_EQ(r.code, 0) << r.err;
    // Not a terminal: one line per rotation.
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral(R"((?m)^\d+\.\d s  [a-z -]+  U1 [\d.]+ V  U2 [\d.-]+ V  )"))
                    .match(QString::fromStdString(r.out))
                    .hasMatch())
        << r.out;

    QFile f(QString::fromStdString(csv));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList rows =
        QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(rows.size(), 3) << "no rows";
    const QStringList head = rows[0].split(QLatin1Char(','));
    ASSERT_GE(head.size(), 6);
    EXPECT_EQ(head[0], QStringLiteral("time"));
    EXPECT_EQ(head[1], QStringLiteral("t_s"));
    EXPECT_EQ(head[2], QStringLiteral("status"));
    EXPECT_EQ(head[3], QStringLiteral("fault"));
    const int u1 = static_cast<int>(head.indexOf(QStringLiteral("u1_V")));
    ASSERT_GE(u1, 0);
    const QRegularExpression iso(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)"));
    double last_t = -1;
    for (int i = 1; i < rows.size(); ++i) {
        const QStringList cells = rows[i].split(QLatin1Char(','));
        ASSERT_EQ(cells.size(), head.size()) << rows[i].toStdString();
        EXPECT_TRUE(iso.match(cells[0]).hasMatch()) << cells[0].toStdString();
        const double t = cells[1].toDouble();
        EXPECT_GT(t, last_t);
        last_t = t;
        // Every row is a whole state: the parameters are loaded and U1 read.
        EXPECT_NE(cells[2].toInt() & 0x4000, 0) << rows[i].toStdString();
        EXPECT_NEAR(cells[u1].toDouble(), 400.0, 5.0) << rows[i].toStdString();
    }
}

TEST_F(CliWatch, StartWatchKeepsTheConverterRunning) {
    // A converter that has been talked to stops when its PC falls silent for
    // more than 1 s (the link guard). korvelctl is the only one talking to
    // it here, between its two runs as well, so a log that shows the guard
    // (FAULT_COM, or the wait after a fault that follows it) means a client
    // that left the converter without a request for a second: either the
    // watch polls too slowly, or the machine held the clients or the
    // simulator up. The kernel's account of all three tells which; a run the
    // machine may have spoiled is tried again.
    std::string lateness;
    for (int attempt = 1; attempt <= realtime::LATE_ATTEMPTS; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        realtime::Lateness late;
        late.watch(sim_.pid(), "korvel_sim", true);
        const CliRun set = runOnce({"set", "--llc1", "on"}, late);
        const std::string csv = path("run" + std::to_string(attempt) + ".csv");
        const CliRun r = set.code != 0
                             ? set
                             : runOnce({"start", "--watch", "--duration", "3", "--csv", csv}, late);
        late.finish_all();
        if (r.code == 3 && late.explains(realtime::REPLY_WINDOW_SLACK)) {
            lateness += "\n  run " + std::to_string(attempt) + ": " + late.text();
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.err << "\nlateness: " << late.text();
        QFile f(QString::fromStdString(csv));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList rows =
            QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_GE(rows.size(), 2);
        bool guard = false;
        for (int i = 1; i < rows.size(); ++i) {
            guard = guard || (rows[i].split(QLatin1Char(','))[3].toInt() & 0x8040) != 0;
        }
        if (guard && late.explains(GUARD_SLACK, std::chrono::seconds(1))) {
            lateness += "\n  run " + std::to_string(attempt) + ": " + late.text();
            continue;
        }
        // To the end the converter runs and no communication fault came up.
        const QStringList last = rows.back().split(QLatin1Char(','));
        EXPECT_NE(last[2].toInt() & 0x0008, 0)
            << rows.back().toStdString() << "\nlateness: " << late.text();
        EXPECT_EQ(last[3].toInt() & 0x0040, 0)
            << rows.back().toStdString() << "\nlateness: " << late.text();
        return;
    }
    ADD_FAILURE() << "no run the machine let the test judge:" << lateness;
}

class CliMonitor : public CliSimTest {
  protected:
    void SetUp() override {
        CliSimTest::SetUp();
        sim_.stop();
        sim_.start(flash_, true);
    }
};

TEST_F(CliMonitor, KeysGoOutAndValueLinesComeBackAsNamedNumbers) {
    CliRun r = run({"monitor", "--keys", "ou"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Status_register "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fault_register 0 (0x0000: none)"), std::string::npos) << r.out;
    // The value in the monitor's unit (0.1 V) and in volts, which agree.
    const QRegularExpressionMatch u1 =
        QRegularExpression(QStringLiteral(R"(U1 (\d+) \(([\d.]+) V\))"))
            .match(QString::fromStdString(r.out));
    ASSERT_TRUE(u1.hasMatch()) << r.out;
    EXPECT_NEAR(u1.captured(1).toInt(), 4000, 50);
    EXPECT_DOUBLE_EQ(u1.captured(2).toDouble(), u1.captured(1).toInt() / 10.0);
    EXPECT_EQ(r.out.find("LLC1 Enabled"), std::string::npos) << r.out;
    // "1" toggles stage 1's enable; the next "o" shows it. Keys come piped
    // in as well.
    r = run({"monitor"}, "1o");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("'1': toggle LLC1 enable"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LLC1 Enabled"), std::string::npos) << r.out;
}

TEST_F(CliMonitor, TheServiceProtocolGetsNoAnswerInMonitorMode) {
    // No answer is the verdict expected here, and no lateness makes a
    // converter in monitor mode answer: the run is judged as it stands.
    const CliRun r = Korvelctl({"--port", sim_.port(), "status"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("does not answer"), std::string::npos) << r.err;
}

} // namespace
