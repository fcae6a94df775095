// The trend window; see Korvel_GUI_trendWindow.h.
#include "Korvel_GUI_trendWindow.h"

#include "Korvel_GUI_look.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <cmath>

// Keeps a timed history of the measured values and draws a chosen stretch of it in three charts.
// Record passes each tick to the buffer and, if the window is visible and not paused, calls
// Redraw; the check boxes, the span box and Resume call it too, with last_ms_, the latest time
// seen. Redraw fills the traces, sets the time axes, fits the scales and lastly calls alignPlots,
// which needs the finished scales because they decide the label widths. During a pause the picture
// ends at frozen_ms_ while the buffer goes on filling.
TtrendWindow* trendWindow = nullptr;

namespace {

// One colour per trace, kept when traces are hidden and shown again.
const QColor kColours[TR_COUNT] = {QColor(0xC0, 0x00, 0x00), QColor(0x00, 0x40, 0xC0),
                                   QColor(0xE0, 0x70, 0x00), QColor(0x00, 0x80, 0x00),
                                   QColor(0x80, 0x00, 0xA0), QColor(0x00, 0x90, 0x90),
                                   QColor(0xC0, 0x00, 0x00), QColor(0x00, 0x40, 0xC0)};

const int kSpans[] = {1, 2, 5, 10}; // minutes

// `ch` indexes TrendChannels() here and kColours in the constructor, so both must follow the order
// of the TR_ values.
QString TraceName(int ch) {
    const TrendChannelInfo& c = TrendChannels()[ch];
    return QStringLiteral("%1 [%2]").arg(QString::fromUtf8(c.name), QString::fromUtf8(c.unit));
}

} // namespace

// The order matters: buildPanel takes its traces from `series`, so these are made first, and
// Redraw comes last because it needs the charts, the check boxes and box_span.
TtrendWindow::TtrendWindow(QWidget* parent) : QDialog(parent, Qt::Window) {
    setObjectName(QStringLiteral("trendWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("Trend"));

    for (int ch = 0; ch < TR_COUNT; ++ch) {
        series[ch] = new QLineSeries;
        series[ch]->setObjectName(QStringLiteral("series_%1").arg(TrendChannels()[ch].name));
        series[ch]->setName(TraceName(ch));
        QPen pen(kColours[ch]);
        pen.setWidthF(1.5);
        series[ch]->setPen(pen);
        chk_trace[ch] = new QCheckBox(TraceName(ch));
        chk_trace[ch]->setObjectName(QStringLiteral("chk_%1").arg(TrendChannels()[ch].name));
        // Set before the connect; otherwise toggled would call Redraw while the charts and
        // box_span do not exist yet.
        chk_trace[ch]->setChecked(true);
        connect(chk_trace[ch], &QCheckBox::toggled, this, [this, ch](bool on) {
            series[ch]->setVisible(on);
            // fitScale leaves hidden traces out, so the scale has to be fitted again to those that
            // remain.
            Redraw(last_ms_);
        });
    }

    // A channel belongs in one panel only, because addSeries hands the series over to that panel's
    // chart.
    chart_voltage = buildPanel(voltage_, QStringLiteral("Voltages"), {TR_U1, TR_U2},
                               QStringLiteral("U1 [V]"), QStringLiteral("U2 [V]"));
    chart_current = buildPanel(current_, QStringLiteral("Currents"),
                               {TR_I11, TR_I12, TR_I21, TR_I22}, QStringLiteral("I [A]"));
    chart_temperature = buildPanel(temperature_, QStringLiteral("Temperatures"), {TR_T1, TR_T2},
                                   QStringLiteral("T [°C]"));
    chart_voltage->setObjectName(QStringLiteral("chart_voltage"));
    chart_current->setObjectName(QStringLiteral("chart_current"));
    chart_temperature->setObjectName(QStringLiteral("chart_temperature"));

    box_span = new QComboBox;
    box_span->setObjectName(QStringLiteral("box_span"));
    for (int m : kSpans) {
        box_span->addItem(QStringLiteral("%1 min").arg(m), m);
    }
    // The position in kSpans, not a number of minutes. It is set before the connect, so it causes
    // no early Redraw.
    box_span->setCurrentIndex(2); // 5 minutes
    connect(box_span, &QComboBox::currentIndexChanged, this, [this] { Redraw(last_ms_); });

    but_pause = new QPushButton(QStringLiteral("Pause"));
    but_pause->setObjectName(QStringLiteral("but_pause"));
    but_pause->setCheckable(true);
    but_pause->setAutoDefault(false);
    but_close = new QPushButton(QStringLiteral("Close"));
    but_close->setObjectName(QStringLiteral("but_close"));
    but_close->setAutoDefault(false);
    connect(but_pause, &QPushButton::clicked, this, &TtrendWindow::but_pauseClick);
    connect(but_close, &QPushButton::clicked, this, &TtrendWindow::but_closeClick);

    auto* traces = new QGridLayout;
    // Two rows: voltages and stage 1 above, stage 2 and temperatures below.
    const int order[2][4] = {{TR_U1, TR_I11, TR_I12, TR_T1}, {TR_U2, TR_I21, TR_I22, TR_T2}};
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 4; ++col) {
            traces->addWidget(chk_trace[order[row][col]], row, col);
        }
    }
    auto* controls = new QHBoxLayout;
    controls->addLayout(traces);
    controls->addStretch(1);
    auto* spanLabel = new QLabel(QStringLiteral("Span"));
    spanLabel->setBuddy(box_span);
    controls->addWidget(spanLabel);
    controls->addWidget(box_span);
    controls->addWidget(but_pause);
    controls->addWidget(but_close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(chart_voltage, 1);
    layout->addWidget(chart_current, 1);
    layout->addWidget(chart_temperature, 1);
    layout->addLayout(controls);
    resize(760, 720);
    // With no samples yet this gives each scale the range 0 to 1 and sets last_ms_, so that a
    // check box used before the first tick redraws around the present and not around time 0.
    Redraw(QDateTime::currentMSecsSinceEpoch());
}

// An empty `rightTitle` means one scale for all the panel's traces. The returned view owns the
// chart and gets its own parent from the layout it is added to.
QChartView* TtrendWindow::buildPanel(Panel& p, const QString& title,
                                     std::initializer_list<int> channels, const QString& leftTitle,
                                     const QString& rightTitle) {
    p.chart = new QChart;
    p.chart->setTitle(title);
    p.chart->setTitleFont(Look::Font(9));
    // Above the plot: its width then takes nothing from the plot area.
    p.chart->legend()->setAlignment(Qt::AlignTop);
    p.chart->legend()->setFont(Look::Font());
    p.chart->setMargins(QMargins(4, 4, 4, 4));
    p.chart->setBackgroundRoundness(0);

    p.time = new QDateTimeAxis;
    p.time->setFormat(QStringLiteral("HH:mm:ss"));
    // Six ticks make five intervals: 1 minute apart for the 5 min span, 12 seconds for the 1 min
    // span.
    p.time->setTickCount(6);
    p.time->setLabelsFont(Look::Font());
    p.chart->addAxis(p.time, Qt::AlignBottom);

    p.left = new QValueAxis;
    p.left->setTitleText(leftTitle);
    p.left->setTitleFont(Look::Font());
    p.left->setLabelsFont(Look::Font());
    // LabelsWidth measures with this same format; a change here must be made there too, or the
    // plots no longer line up.
    p.left->setLabelFormat(QStringLiteral("%.4g"));
    p.chart->addAxis(p.left, Qt::AlignLeft);
    // A scale on the right in every chart: its own for U2, elsewhere the
    // left one repeated, so that the plot areas line up (alignPlots).
    p.twoScales = !rightTitle.isEmpty();
    p.right = new QValueAxis;
    p.right->setTitleText(p.twoScales ? rightTitle : leftTitle);
    p.right->setTitleFont(Look::Font());
    p.right->setLabelsFont(Look::Font());
    p.right->setLabelFormat(QStringLiteral("%.4g"));
    // In a panel with one scale no trace is attached to this axis, so Redraw has to copy the left
    // one's range to it.
    p.chart->addAxis(p.right, Qt::AlignRight);

    // The order of `channels` picks the scale. Redraw fits voltage_.left to TR_U1 and
    // voltage_.right to TR_U2, so the constructor's list must keep U1 first.
    bool first = true;
    for (int ch : channels) {
        // The series must be in the chart before it can be attached to that chart's axes.
        p.chart->addSeries(series[ch]);
        series[ch]->attachAxis(p.time);
        // With two scales the first trace is on the left, the second on the right.
        series[ch]->attachAxis(p.twoScales && !first ? p.right : p.left);
        first = false;
    }
    auto* view = new QChartView(p.chart);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(180);
    return view;
}

namespace {

// The widest of an axis's labels as the chart draws them.
int LabelsWidth(const QValueAxis* axis) {
    const QFontMetrics fm(axis->labelsFont());
    // At least 2, as the step below divides by ticks - 1.
    const int ticks = std::max(axis->tickCount(), 2);
    int widest = 0;
    for (int k = 0; k < ticks; ++k) {
        // The value at tick k, evenly spaced: an axis from 0 to 60 with 4 ticks gives 0, 20, 40
        // and 60.
        const double v = axis->min() + k * (axis->max() - axis->min()) / (ticks - 1);
        widest = std::max(widest, fm.horizontalAdvance(QString::asprintf("%.4g", v)));
    }
    return widest;
}

} // namespace

void TtrendWindow::alignPlots() {
    // Every chart has a scale with a title on each side, so that the charts
    // differ only in the width of their labels; each gets the margin that
    // makes its labels as wide as the widest chart's.
    Panel* panels[] = {&voltage_, &current_, &temperature_};
    int left[3];
    int right[3];
    int maxLeft = 0;
    int maxRight = 0;
    for (int i = 0; i < 3; ++i) {
        left[i] = LabelsWidth(panels[i]->left);
        right[i] = LabelsWidth(panels[i]->right);
        maxLeft = std::max(maxLeft, left[i]);
        maxRight = std::max(maxRight, right[i]);
    }
    for (int i = 0; i < 3; ++i) {
        // Margin plus label width comes out the same for each chart. With left labels 14, 21 and
        // 14 wide, the margins are 11, 4 and 11, and each sum is 25.
        const QMargins m(4 + maxLeft - left[i], 4, 4 + maxRight - right[i], 4);
        // Setting margins can make a chart lay itself out again, so unchanged ones are left alone.
        if (panels[i]->chart->margins() != m) {
            panels[i]->chart->setMargins(m);
        }
    }
}

int TtrendWindow::spanMinutes() const {
    // The minutes come from the item's data, so the wording of the items can change freely.
    return box_span->currentData().toInt();
}

void TtrendWindow::Record(const TickResult& r, const TGuiState& s, qint64 now_ms) {
    if (buffer.Record(r, s, now_ms)) {
        // Moves on even while the window is hidden or paused, so that Resume knows the present.
        // The max keeps a tick with an earlier time from turning it back.
        last_ms_ = std::max(last_ms_, now_ms);
        if (isVisible() && !paused_) {
            Redraw(now_ms);
        }
    }
}

// Only samples in view and of checked traces count, so a peak that has left the time span no
// longer stretches the scale.
void TtrendWindow::fitScale(QValueAxis* axis, std::initializer_list<int> channels, qint64 from,
                            qint64 to) {
    double lo = 0;
    double hi = 0;
    // Until a first sample is found, lo and hi mean nothing; that sample sets both, so that the
    // starting 0 does not enter the range.
    bool any = false;
    for (int ch : channels) {
        if (!chk_trace[ch]->isChecked()) {
            continue;
        }
        for (const TrendPoint& p : buffer.Points(ch)) {
            if (p.ms < from || p.ms > to) {
                continue;
            }
            lo = any ? std::min(lo, p.value) : p.value;
            hi = any ? std::max(hi, p.value) : p.value;
            any = true;
        }
    }
    if (!any) {
        axis->setRange(0, 1);
        return;
    }
    // A flat trace still gets a readable scale around it; one that never
    // went below zero is not padded below it.
    const double pad = std::max((hi - lo) * 0.08, std::max(std::fabs(hi) * 0.02, 0.5));
    // A flat trace at 54 gets a pad of 1.08 (2 % of 54) and the range 52.92 to 55.08. One at 0.2
    // gets the least pad, 0.5, and its bottom stops at 0 instead of -0.3. One from 0 to 100 gets
    // 8.
    const double bottom = lo >= 0 ? std::max(0.0, lo - pad) : lo - pad;
    axis->setRange(bottom, hi + pad);
    // Nice numbers change the tick count; each fit starts from the same one,
    // or the scale drifts from redraw to redraw (0 to 100 for a 54 V trace).
    axis->setTickCount(5);
    axis->applyNiceNumbers();
    // Whatever the rounding did, a trace that stayed at or above zero gets no negative part of the
    // scale.
    if (lo >= 0 && axis->min() < 0) {
        axis->setMin(0);
    }
}

void TtrendWindow::Redraw(qint64 now_ms) {
    last_ms_ = std::max(last_ms_, now_ms);
    // During a pause the given time does not move the picture, so a changed span or check box
    // still works on the frozen stretch.
    const qint64 to = paused_ ? frozen_ms_ : now_ms;
    // For 5 minutes this reaches back 300000 ms; samples exactly on either edge are included, as
    // in fitScale.
    const qint64 from = to - static_cast<qint64>(spanMinutes()) * 60 * 1000;
    for (int ch = 0; ch < TR_COUNT; ++ch) {
        QList<QPointF> points;
        for (const TrendPoint& p : buffer.Points(ch)) {
            if (p.ms >= from && p.ms <= to) {
                points.append(QPointF(static_cast<qreal>(p.ms), p.value));
            }
        }
        // Swaps in all points at once, so the chart is not updated for every single point. Hidden
        // traces are filled as well.
        series[ch]->replace(points);
    }
    for (Panel* p : {&voltage_, &current_, &temperature_}) {
        p->time->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
    }
    fitScale(voltage_.left, {TR_U1}, from, to);
    fitScale(voltage_.right, {TR_U2}, from, to);
    fitScale(current_.left, {TR_I11, TR_I12, TR_I21, TR_I22}, from, to);
    fitScale(temperature_.left, {TR_T1, TR_T2}, from, to);
    for (Panel* p : {&current_, &temperature_}) {
        p->right->setRange(p->left->min(), p->left->max());
        // Fitting may have changed the left axis's tick count, so it is copied along with the
        // range; otherwise the two sides would show different labels.
        p->right->setTickCount(p->left->tickCount());
    }
    alignPlots();
}

void TtrendWindow::but_pauseClick() {
    // The button is checkable and has already flipped when clicked arrives. paused_ is set before
    // Redraw, which reads it.
    paused_ = but_pause->isChecked();
    but_pause->setText(paused_ ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    if (paused_) {
        // Freezes at the latest time seen, which is where the picture ends already.
        frozen_ms_ = last_ms_;
    } else {
        Redraw(last_ms_);
    }
}

void TtrendWindow::but_closeClick() {
    // Only hidden: Record goes on filling the buffer and merely skips the drawing.
    hide();
}
