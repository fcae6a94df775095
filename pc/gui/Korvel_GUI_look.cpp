// Type face, colours and box widths shared by the windows.
#include "Korvel_GUI_look.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cmath>

namespace Look {

QFont Font(int point_size) {
    QFont f;
    f.setFamilies(
        {QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    f.setPointSize(point_size);
    return f;
}

void SetPointSize(QWidget* w, int point_size) {
    QFont f = w->font();
    f.setPointSize(point_size);
    w->setFont(f);
}

void SetBoxColours(QLineEdit* box, const QColor& background, const QColor& text) {
    QPalette p = box->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, background);
        p.setColor(group, QPalette::Text, text);
    }
    box->setPalette(p);
}

QColor BoxBackground(const QLineEdit* box) {
    return box->palette().color(QPalette::Active, QPalette::Base);
}

QColor BoxText(const QLineEdit* box) {
    return box->palette().color(QPalette::Active, QPalette::Text);
}

void SetLabelColour(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::Active, QPalette::WindowText, colour);
    p.setColor(QPalette::Inactive, QPalette::WindowText, colour);
    p.setColor(QPalette::Disabled, QPalette::WindowText, Unlit);
    label->setPalette(p);
}

namespace {

double Luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor LabelColour(const QLabel* label) {
    return label->palette().color(QPalette::Active, QPalette::WindowText);
}

void FitToChars(QLineEdit* box, int chars) {
    const QFontMetrics fm(box->font());
    QStyleOptionFrame opt;
    opt.initFrom(box);
    opt.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, box);
    QChar sample = QLatin1Char('0');
    if (box->echoMode() == QLineEdit::Password) {
        sample = QChar(box->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &opt, box));
    }
    const QSize text(fm.horizontalAdvance(sample) * chars + 2 * 2, fm.height());
    const QSize full = box->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, text, box);
    box->setFixedWidth(full.width() + box->textMargins().left() + box->textMargins().right());
}

} // namespace Look

#include <QGuiApplication>
#include <QScreen>

namespace Look {

void OpenDialog(QWidget* dialog, const QWidget* over) {
    dialog->setEnabled(true);
    dialog->adjustSize();
    QRect target;
    if (over != nullptr) {
        target = over->frameGeometry();
    } else {
        const QScreen* screen =
            dialog->screen() != nullptr ? dialog->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            target = screen->availableGeometry();
        }
    }
    if (target.isValid()) {
        QRect frame = dialog->frameGeometry();
        frame.moveCenter(target.center());
        dialog->move(frame.topLeft());
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

int RowPitch(const QFont& font) {
    // 19 pixels for an 8-point face on a 96-dpi screen, in proportion elsewhere.
    return qRound(QFontMetrics(font).height() * 19.0 / 13.0);
}

} // namespace Look

namespace Look {

void SetMarked(QWidget* w, bool marked, const QString& why) {
    // The control's own hint, kept once, so that the mark's words come and go.
    if (!w->property("plainHint").isValid()) {
        w->setProperty("plainHint", w->toolTip());
    }
    const QString plain = w->property("plainHint").toString();
    const QString hint =
        marked ? (plain.isEmpty() ? QString() : plain + QStringLiteral("\n\n")) +
                     QStringLiteral("Amber: differs from what the converter reports") +
                     (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')) +
                     QStringLiteral("; Set sends what is shown here.")
               : plain;
    if (w->toolTip() != hint) {
        w->setToolTip(hint);
    }
    if (IsMarked(w) == marked) {
        return; // the palette is left alone on every tick that changes nothing
    }
    w->setProperty("unsaved", marked);
    if (auto* box = qobject_cast<QLineEdit*>(w)) {
        if (marked) {
            SetBoxColours(box, Unsaved, Black);
        } else {
            box->setPalette(QPalette()); // back to the style's own
        }
        return;
    }
    // A check box stands in a holder (MarkHolder) that paints the mark
    // around the box and its text, where the style paints no background of
    // the box's own.
    if (QWidget* holder = w->parentWidget();
        holder != nullptr && holder->property("markHolder").toBool()) {
        holder->setProperty("marked", marked);
        holder->update();
    }
}

namespace {

// Paints an amber field with a dark amber frame while its "marked" property
// is set, nothing otherwise; its margins are the same either way, so that a
// mark never changes a size (the window has a fixed one), and no palette
// changes, so that the box inside keeps the window's colours.
class MarkField : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        if (!property("marked").toBool()) {
            return;
        }
        QPainter p(this);
        p.fillRect(rect(), Unsaved);
        p.setPen(UnsavedFrame);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

} // namespace

QWidget* MarkHolder(QWidget* box) {
    auto* holder = new MarkField;
    holder->setObjectName(box->objectName() + QStringLiteral("_mark"));
    holder->setProperty("markHolder", true);
    holder->setProperty("marked", false);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(3, 2, 3, 2);
    layout->addWidget(box);
    return holder;
}

bool IsMarked(const QWidget* w) {
    return w->property("unsaved").toBool();
}

} // namespace Look
