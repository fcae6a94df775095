// The built-in simulated converter; see Korvel_GUI_simulator.h.
#include "Korvel_GUI_simulator.h"

#include "Korvel_GUI_options.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

namespace {

#ifdef Q_OS_WIN
// Finds, starts and stops the simulator process and turns what it does into two signals, portReady
// and failed. Start returns as soon as the launch is under way; after that readOutput takes the
// first line of output as the port, and ended reports the end with the text gathered in errors_.
// port_ is empty from Start until that line and again after the end, which is how the methods tell
// whether the port is known.
const QString kName = QStringLiteral("korvel_sim.exe");
#else
const QString kName = QStringLiteral("korvel_sim");
#endif

bool Runnable(const QString& path) {
    const QFileInfo f(path);
    // A folder can carry the execute permission too, hence the isFile test.
    return f.isFile() && f.isExecutable();
}

} // namespace

SimulatedConverter::SimulatedConverter(QObject* parent) : QObject(parent) {
    // Keeps error text out of standard output, whose first line must be the port.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&process_, &QProcess::readyReadStandardOutput, this, &SimulatedConverter::readOutput);
    connect(&process_, &QProcess::readyReadStandardError, this, [this] {
        // Only the last words matter (why it ended); keep them short.
        errors_ += process_.readAllStandardError();
        if (errors_.size() > 4096) {
            errors_ = errors_.right(4096);
        }
    });
    connect(&process_, &QProcess::finished, this, &SimulatedConverter::ended);
    // QProcess sends no finished signal when the program could not be started, so that case is
    // reported here. A crash does send it and is left to `ended`, which avoids two reports.
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            emit failed(QStringLiteral("The simulated converter could not be started: %1")
                            .arg(process_.errorString()));
        }
    });
}

SimulatedConverter::~SimulatedConverter() {
    // QProcess's own destructor would kill a running process outright; Stop first lets it end by
    // itself.
    Stop();
}

// The first runnable place wins. `tried` is written only when none of the listed places has the
// program, even if the PATH search then finds it.
QString SimulatedConverter::Program(QStringList* tried) {
    QStringList places;
    const QString set = Options::SimulatorProgram();
    if (!set.isEmpty()) {
        places << set;
    }
    const QDir here(QCoreApplication::applicationDirPath());
    places << here.filePath(kName);
    // Cleaning resolves the "../..", so that removeDuplicates can recognise the same file named by
    // the build path below.
    places << QDir::cleanPath(here.filePath(QStringLiteral("../../sim/") + kName));
#ifdef KORVEL_SIM_BUILD_PATH
    places << QDir::cleanPath(QStringLiteral(KORVEL_SIM_BUILD_PATH));
#endif
    places.removeDuplicates();
    for (const QString& p : places) {
        if (Runnable(p)) {
            return p;
        }
    }
    const QString onPath = QStandardPaths::findExecutable(kName);
    places << QStringLiteral("%1 on the PATH").arg(kName);
    if (tried != nullptr) {
        *tried = places;
    }
    return onPath;
}

QString SimulatedConverter::FlashFile() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("simulated-flash.bin"));
}

bool SimulatedConverter::running() const {
    // Counts a process that is still starting, so that a second Start does not launch another.
    return process_.state() != QProcess::NotRunning;
}

bool SimulatedConverter::Start(QString& error) {
    // If the port is not known yet nothing is scheduled here; readOutput will announce it.
    if (running()) {
        if (!port_.isEmpty()) {
            // Already up: answer as a fresh start would, once the caller has
            // connected its slot.
            QTimer::singleShot(0, this, [this] { emit portReady(port_); });
        }
        return true;
    }
    QStringList tried;
    const QString program = Program(&tried);
    if (program.isEmpty()) {
        error = QStringLiteral("The simulated converter (%1) was not found. Looked at:\n  %2\n"
                               "Build it (target korvel_sim) or set its path in the tool's "
                               "settings under simulator/program.")
                    .arg(kName, tried.join(QStringLiteral("\n  ")));
        return false;
    }
    const QString flash = FlashFile();
    if (!QDir().mkpath(QFileInfo(flash).path())) {
        error = QStringLiteral("Cannot create the folder %1 for the simulated converter's "
                               "parameter page.")
                    .arg(QFileInfo(flash).path());
        return false;
    }
    // Must be empty before the start: readOutput takes a line as the port only while port_ is
    // empty, and old error text would be given as the reason for a new end.
    port_.clear();
    errors_.clear();
    process_.start(program, {QStringLiteral("--flash"), flash, QStringLiteral("--demo")});
    return true;
}

void SimulatedConverter::Stop() {
    if (!running()) {
        return;
    }
    // SIGTERM: the simulator removes what it made and ends cleanly.
    process_.blockSignals(true);
    process_.terminate();
    // A program may ignore terminate, so it is killed after 5 s. With both waits the caller can be
    // held up for about 10 s.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    process_.blockSignals(false);
    // Cleared here because `ended` does not run while the signals are blocked.
    port_.clear();
}

void SimulatedConverter::readOutput() {
    if (!port_.isEmpty()) {
        process_.readAllStandardOutput(); // nothing else is needed from it
        return;
    }
    // Output may come in pieces, such as "/dev/p" and then "ts/5" with the line end; half a path
    // must not be taken for the port.
    if (!process_.canReadLine()) {
        return;
    }
    port_ = QString::fromLocal8Bit(process_.readLine()).trimmed();
    emit portReady(port_);
}

void SimulatedConverter::ended() {
    // Cleared before the signal, so that a slot asking port() no longer gets the dead one.
    port_.clear();
    QString why = QString::fromLocal8Bit(errors_).trimmed();
    if (why.isEmpty()) {
        why = QStringLiteral("exit status %1").arg(process_.exitCode());
    }
    emit failed(QStringLiteral("The simulated converter ended: %1").arg(why));
}
