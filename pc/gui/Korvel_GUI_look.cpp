// Type face, colours and box widths shared by the windows.
#include "Korvel_GUI_look.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFrame>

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
    label->setPalette(p);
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

void SetMarked(QWidget* w, bool marked) {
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
    QPalette p = w->palette();
    if (marked) {
        p.setColor(QPalette::Window, Unsaved);
        w->setPalette(p);
    } else {
        w->setPalette(QPalette());
    }
    w->setAutoFillBackground(marked);
}

bool IsMarked(const QWidget* w) {
    return w->property("unsaved").toBool();
}

} // namespace Look
