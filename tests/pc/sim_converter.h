// The simulated converter as a peer for end-to-end tests: korvel_sim in real
// time on a pseudo-terminal, its parameter page in a file of a fresh folder,
// its port reached through a link in that folder.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class SimConverter {
  public:
    explicit SimConverter(QStringList extra_args = {});
    ~SimConverter();

    // True once the port link is there (the simulator is answering).
    bool started() const { return started_; }
    QString port() const { return dir_.filePath("tty"); }
    QString flash() const { return dir_.filePath("flash.bin"); }
    qint64 pid() const { return process_.processId(); }
    // What the simulator wrote to its error output so far, for failure messages.
    QString errors();

  private:
    QTemporaryDir dir_;
    QProcess process_;
    bool started_ = false;
};
