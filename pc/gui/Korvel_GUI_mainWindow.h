// The service tool's main window: settings and commands on the left, the
// converter's identity and registers on the right, and the 200 ms timer that
// runs the polling cycle.
//
// The window is the cycle's display: `PollingCycle_Tick` calls ShowOnline,
// ShowOffline, ShowRequired and ShowValues on it. The handlers never talk to
// the converter; they change `GuiState` and set request bits, and the cycle
// sends one command per tick. Controls are public members named as on the
// form, so the other windows and the tests reach them directly.
//
// Beyond the basic form the window carries the tool's additions, each fed
// from the cycle's tick result after the tick (AfterTick) and none of them
// running a transaction of its own while online: the trend, the CSV log,
// the marks on required values and check boxes that differ from what the
// converter reports, the note that the converter holds values not saved to
// flash, going online again after a restart, the settings backup and
// restore, and the note that the converter is the built-in simulated one.
#pragma once

#include "Korvel_GUI_csvLog.h"
#include "Korvel_GUI_flashState.h"
#include "Korvel_GUI_poll.h"
#include "Korvel_GUI_readSet.h"
#include "Korvel_GUI_reconnect.h"
#include "Korvel_GUI_transactions.h"

#include <QMainWindow>
#include <QStringList>

#include <array>
#include <cstdint>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTimer;

class TmainWindow : public QMainWindow, public DisplayView {
    Q_OBJECT
  public:
    explicit TmainWindow(QWidget* parent = nullptr);
    ~TmainWindow() override;

    // The cycle's display.
    void ShowOnline() override;
    void ShowOffline() override;
    void ShowRequired() override;
    void ShowValues() override;
    // Caption, "Advanced mode"/"Basic mode" and the mode-bound controls.
    void ShowMode();

    // Handlers.
    void mainTimerTimer();
    void but_setClick();
    void but_startClick();
    void but_stopClick();
    void menu_settingClick();
    void menu_connectClick();
    void menu_exitClick();
    void menu_serialClick();
    void menu_expertClick();
    void menu_calibClick();
    void menu_deadtimeClick();
    void menu_clearClick();
    void menu_saveClick();
    void menu_resetClick();
    void menu_aboutClick();
    // Additions.
    void menu_csvlogClick();
    void menu_backupClick();
    void menu_restoreClick();
    void menu_trendClick();

    // What the additions do with a tick's result; mainTimerTimer calls it.
    void AfterTick(const TickResult& r);
    // The status bar's word on what the tick did, if anything needs one.
    void TellAboutTick(const TickResult& r, bool wasOnline);
    // Marks, the flash and simulator notes, the log's menu caption.
    void ShowAdditions();

    // What Set would send: the four required values as the click converts
    // them, the enable bits and the capacitance, and the lines that tell
    // what changes against the converter.
    struct SetPlan {
        int values[4];
        int failed_box = -1; // first box whose text is no number, or -1
        int32_t enable_bits = 0;
        int cap = -1; // -1: no radio button checked
        QStringList changes;
        QString warning; // both stages off, said in words
    };
    SetPlan PlanSet() const;
    // The confirmation's text under "Controller values will be overwritten.".
    static QString SetDetails(const SetPlan& plan);

    // A message in the status bar (the tool's only word besides its two
    // message boxes), kept until the next one or `ms`.
    void Tell(const QString& text, int ms = 15000);
    QString told() const;

    // The link the cycle uses: the serial port named in GuiState unless
    // another one is given (tests give a scripted one; null returns to the
    // serial port). Not owned.
    void UseTransactions(Transactions* link);

    QMenuBar* mainMenu;
    QMenu* menu_file;
    QAction* menu_setting;
    QAction* menu_connect;
    QAction* menu_exit;
    QMenu* menu_tools;
    QAction* menu_serial;
    QAction* menu_expert;
    QAction* menu_calib;
    QAction* menu_deadtime;
    QAction* menu_clear;
    QAction* menu_save;
    QAction* menu_reset;
    QMenu* menu_help;
    QAction* menu_about;
    QAction* menu_csvlog;
    QAction* menu_backup;
    QAction* menu_restore;
    QMenu* menu_view;
    QAction* menu_trend;

    QGroupBox* set_box;
    QLabel* Label10;
    QLabel* Label11;
    QLabel* label_u2R;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLineEdit* set_u2;
    QLineEdit* set_u2max;
    QLineEdit* set_i1fuse;
    QLineEdit* set_i2fuse;
    QLineEdit* act_u2;
    QLineEdit* act_u2max;
    QLineEdit* act_i1fuse;
    QLineEdit* act_i2fuse;
    QPushButton* but_start;
    QPushButton* but_stop;
    QPushButton* but_set;
    QCheckBox* chk_llc1En;
    QCheckBox* chk_llc2En;
    QCheckBox* chk_sr1En;
    QCheckBox* chk_sr2En;
    QCheckBox* chk_autoSR;
    QCheckBox* chk_flatched;
    QLabel* Label4;
    QRadioButton* cap_4mf;
    QRadioButton* cap_6mf;
    QRadioButton* cap_8mf;

    QGroupBox* meas_box;
    QLabel* label_u1;
    QLabel* label_u2;
    QLabel* label_i11;
    QLabel* label_i12;
    QLabel* label_i21;
    QLabel* label_i22;
    QLabel* label_t1;
    QLabel* label_t2;
    QLineEdit* val_u1;
    QLineEdit* val_u2;
    QLineEdit* val_i11;
    QLineEdit* val_i12;
    QLineEdit* val_i21;
    QLineEdit* val_i22;
    QLineEdit* val_t1;
    QLineEdit* val_t2;

    QGroupBox* dev_box;
    QLineEdit* dev_conn;
    QLabel* dev_type;
    QGroupBox* version_box;
    QLabel* dev_sw_version;
    QGroupBox* serial_box;
    QLabel* dev_serial_number;
    // Notes at the status bar's right end.
    QLabel* dev_sim;     // "Simulated converter" while on the built-in one
    QLabel* dev_unsaved; // "Not saved to flash" while the converter holds such values
    QStatusBar* status_bar;

    QGroupBox* actState_box;
    QGroupBox* status_box;
    QLabel* stat_aftst;
    QLabel* stat_stb;
    QLabel* stat_request;
    QLabel* stat_running;
    QLabel* stat_llc1en;
    QLabel* stat_llc2en;
    QLabel* stat_sr1en;
    QLabel* stat_sr2en;
    QLabel* stat_fanon;
    QLabel* stat_autosr;
    QLabel* stat_com;
    QLabel* stat_flatched;
    QLabel* stat_loaded;
    QLabel* stat_memfault;
    QGroupBox* fault_box;
    QLabel* fault_i11oc;
    QLabel* fault_i21oc;
    QLabel* fault_i12oc;
    QLabel* fault_i22oc;
    QLabel* fault_u1;
    QLabel* fault_u2;
    QLabel* fault_com;
    QLabel* fault_temp;
    QLabel* fault_cap;
    QLabel* fault_power;
    QLabel* fault_open;
    QLabel* fault_afw;
    QLabel* Lfault_i11oc;
    QLabel* Lfault_i21oc;
    QLabel* Lfault_i12oc;
    QLabel* Lfault_i22oc;
    QLabel* Lfault_u1;
    QLabel* Lfault_u2;
    QLabel* Lfault_com;
    QLabel* Lfault_temp;
    QLabel* Lfault_cap;
    QLabel* Lfault_power;
    QLabel* Lfault_open;

    QTimer* mainTimer;

    // A register label and the bit it shows.
    struct BitLabel {
        QLabel* label;
        int32_t bit;
    };
    std::array<BitLabel, 14> statusLabels() const;
    std::array<BitLabel, 12> faultLabels() const;
    // The eleven latch markers with their fault bits.
    std::array<BitLabel, 11> latchMarkers() const;
    std::array<QCheckBox*, 6> enableBoxes() const;
    std::array<QLineEdit*, 4> requiredBoxes() const;

    // State of the additions, fed by AfterTick.
    TReadSet readSet;
    TFlashState flashState;
    TReconnect reconnect;
    TCsvLog csvLog;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildMenu();
    void buildStatusBar();
    QGroupBox* buildSetBox();
    QGroupBox* buildMeasBox();
    QGroupBox* buildDevBox();
    QGroupBox* buildActStateBox();
    void clearLatchMarkers();
    // For the cycle's transactions.
    Transactions& link();

    SerialTransactions serial_;
    Transactions* link_ = nullptr;
    int refusedInARow_ = 0; // the same write refused tick after tick
};

extern TmainWindow* mainWindow;
