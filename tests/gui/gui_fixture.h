// What the window tests share: a scripted converter behind the Transactions
// interface, a message service that answers from a script, settings kept in
// a temporary folder, and the set-up of the seven windows with their timers
// stopped so that every tick is the test's own call.
#pragma once

#include "Korvel_GUI_messages.h"
#include "Korvel_GUI_transactions.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

// A converter that answers every read from its table of reply words and
// accepts every write, applying it to the table so that a write reads back.
class FakeConverter : public Transactions {
  public:
    FakeConverter();

    struct Sent {
        uint8_t type;
        int w1, w2, w3;
    };

    bool ReadValues(uint8_t code, int values[3]) override;
    bool SendCommand(uint8_t type, int w1, int w2, int w3) override;

    // Reply words per read code, as unsigned 16-bit values.
    std::map<uint8_t, std::array<int, 3>> replies;
    std::set<uint8_t> silentCodes; // reads that get no reply
    std::set<int> refusedCommands; // frame types (or codes for type 1) that are refused
    bool silent = false;           // nothing answers at all

    std::vector<uint8_t> reads; // every read code asked for
    std::vector<Sent> sent;     // every command, accepted or not
    // The transactions in order: read codes as themselves, writes as 1000 + type.
    std::vector<int> log;

    void setStatus(int status, int fault = 0) {
        replies[160] = {status & 0xFFFF, fault & 0xFFFF, 0};
    }
};

// Answers the boxes and file choices from a script and records what was
// asked. An empty script answers Cancel, No, or no file.
class ScriptedMessages : public MessageService {
  public:
    bool Warning(QWidget* parent, const QString& text, const QString& details) override;
    void Error(QWidget* parent, const QString& text) override;
    void Information(QWidget* parent, const QString& text) override;
    bool Question(QWidget* parent, const QString& text) override;
    bool ConfirmChanges(QWidget* parent, const QString& text, const QStringList& changes) override;
    QString ChooseFolder(QWidget* parent, const QString& title, const QString& start) override;
    QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                           const QString& filter) override;
    QString ChooseOpenFile(QWidget* parent, const QString& title, const QString& start,
                           const QString& filter) override;

    QList<bool> answers; // the next Warning answers
    QStringList warnings;
    QStringList warningDetails; // the text under each warning
    QStringList errors;
    QStringList infos;

    QList<bool> questionAnswers; // the next Question answers
    QStringList questions;
    QList<bool> confirmAnswers; // the next ConfirmChanges answers
    QList<QStringList> changeLists;
    QStringList confirmTexts; // the text above each list
    QStringList files;        // the next file (save or open) chosen
    QStringList folders;      // the next folder chosen
};

// Settings of Korvel/Korvel_GUI in a temporary folder for the whole program.
class IsolatedSettings {
  public:
    IsolatedSettings();
    QString folder() const { return dir_.path(); }
    // The settings file's whole text.
    QByteArray fileBytes() const;

  private:
    QTemporaryDir dir_;
};

// Fresh GuiState and windows; the link is `fake`, the boxes are `messages`;
// every timer is stopped. `StopTimers` false keeps them running.
void StartWindows(FakeConverter* fake, ScriptedMessages* messages, bool stopTimers = true);
void StopWindows();

// Runs the main window's timer handler `n` times.
void Tick(int n = 1);

// Offline tick, connect, and enough ticks to read the identity, the
// dead-time values and one whole rotation.
void GoOnline();

// The text of a menu title or item without its access-key marker.
QString Plain(const QString& caption);
