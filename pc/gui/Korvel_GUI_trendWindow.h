// The trend window: U1, U2, the four currents and both temperatures over the
// last minutes, drawn from the values the polling cycle reads anyway.
//
// The main window hands every tick's result to `Record`; the window keeps
// the samples (TrendBuffer) whether it is open or not, so that opening it
// shows the past minutes at once. Three charts share the time axis: the
// voltages (U1 on the left scale, U2 on the right, as they differ by an
// order of magnitude), the currents and the temperatures. A check box per
// trace shows or hides it; Pause freezes the picture for a closer look
// while the samples keep coming, and Resume jumps back to the present.
//
// The three charts' margins are padded so that their plot areas stand
// exactly above one another whatever the width of each chart's scale labels
// (the time axes line up), and a scale starts at zero
// for a quantity that has not gone below it (no U2 axis down to -20 V).
//
// Unlike the basic dialogs it is an ordinary window, not kept on top, so
// that it can stand beside the main window for as long as the user likes.
#pragma once

#include "Korvel_GUI_trend.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QPushButton;
class QChart;
class QChartView;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;

class TtrendWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TtrendWindow(QWidget* parent = nullptr);

    // After every tick of the cycle, with the time of the tick.
    void Record(const TickResult& r, const TGuiState& s, qint64 now_ms);
    // Draws the kept samples of the chosen span ending at `now_ms` (or at
    // the moment of the pause).
    void Redraw(qint64 now_ms);

    void but_pauseClick();
    void but_closeClick();

    bool paused() const { return paused_; }
    // The span shown, in minutes.
    int spanMinutes() const;

    TrendBuffer buffer;

    std::array<QCheckBox*, TR_COUNT> chk_trace;
    std::array<QLineSeries*, TR_COUNT> series;
    QComboBox* box_span;
    QPushButton* but_pause;
    QPushButton* but_close;
    QChartView* chart_voltage = nullptr;
    QChartView* chart_current = nullptr;
    QChartView* chart_temperature = nullptr;

  private:
    struct Panel {
        QChart* chart;
        QDateTimeAxis* time;
        QValueAxis* left;
        QValueAxis* right; // U2's, or the left one repeated
        bool twoScales;
    };
    QChartView* buildPanel(Panel& p, const QString& title, std::initializer_list<int> channels,
                           const QString& leftTitle, const QString& rightTitle = QString());
    // Pads each chart's margins so that all three plot areas have the same
    // left and right edges.
    void alignPlots();
    void fitScale(QValueAxis* axis, std::initializer_list<int> channels, qint64 from, qint64 to);

    Panel voltage_{};
    Panel current_{};
    Panel temperature_{};
    bool paused_ = false;
    qint64 frozen_ms_ = 0;
    qint64 last_ms_ = 0;
};

extern TtrendWindow* trendWindow;
