/*
 * Runs the simulator as a child process for the object's lifetime: the constructor launches it and
 * blocks until its port link appears, and the destructor ends it.
 */
#include "sim_converter.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

SimConverter::SimConverter(QStringList extra_args) {
    if (!dir_.isValid()) {
        return;
    }
    QStringList args{"--flash", flash(), "--link", port()};
    args += extra_args;
    process_.setProgram(QStringLiteral(KORVEL_SIM_EXE));
    process_.setArguments(args);
    process_.start();
    if (!process_.waitForStarted(5000)) {
        return;
    }
    QElapsedTimer t;
    t.start();
    // Gives up after 10 s, or as soon as the process has exited; started_ then stays false.
    while (t.elapsed() < 10000 && process_.state() == QProcess::Running) {
        if (QFileInfo::exists(port())) {
            started_ = true;
            return;
        }
        QThread::msleep(10);
    }
}

SimConverter::~SimConverter() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        // A simulator still running 5 s after the terminate request is killed.
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
}

QString SimConverter::errors() {
    return QString::fromLocal8Bit(process_.readAllStandardError());
}
