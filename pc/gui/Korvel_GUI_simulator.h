// The built-in simulated converter: `korvel_sim` started by the tool, so
// that a user can explore every window without hardware.
//
// The program is looked for where a user would put it or where the build
// puts it: the path set in the settings (simulator/program), next to the
// tool's own program, in the build tree beside it (<build>/sim/korvel_sim
// when the tool runs from <build>/pc/gui), the build folder this tool was
// compiled in, and the PATH. Its parameter page is a file in the user's data
// folder, so that what the user saves there is still there the next time;
// a new page is the simulator's ready demo page (both stages, 54 V, a 10 A
// load). The simulator prints its pseudo-terminal's path as its first line;
// that path is the port the tool then connects to.
//
// The process belongs to this object: it is ended when the object goes
// (the program ends) or when Stop is called, never left running.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class SimulatedConverter : public QObject {
    Q_OBJECT
  public:
    explicit SimulatedConverter(QObject* parent = nullptr);
    ~SimulatedConverter() override;

    // The program to start, or empty when none was found; `tried` gets the
    // places looked at, for the message that says so.
    static QString Program(QStringList* tried = nullptr);
    // The parameter page: simulated-flash.bin in the user's data folder.
    static QString FlashFile();

    // Starts the simulator unless it runs; false with the reason when it
    // cannot. portReady follows once its port is known (at once when it
    // already runs).
    bool Start(QString& error);
    void Stop();
    bool running() const;
    // Its pseudo-terminal, empty until it is known.
    QString port() const { return port_; }

  signals:
    void portReady(const QString& port);
    // It ended or failed before (or after) giving its port.
    void failed(const QString& why);

  private:
    void readOutput();
    void ended();

    QProcess process_;
    QString port_;
    QByteArray errors_;
};
