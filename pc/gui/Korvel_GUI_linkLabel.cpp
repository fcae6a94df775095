// The web-link label of the About window.
#include "Korvel_GUI_linkLabel.h"

#include "Korvel_GUI_look.h"

#include <QKeyEvent>
#include <QMouseEvent>

// Makes a text label behave like a link that mouse and keyboard can both reach. Click, Enter and
// Space all end in the clicked signal, and the underline follows the keyboard focus; other input
// goes to QLabel.
LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    Look::SetLabelColour(this, Look::Blue);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The release must fall inside the label, so a user can press, drag away and let go without
    // following the link.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        emit clicked();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

// The focused link is underlined, as a keyboard user needs to see where it is.
void LinkLabel::focusInEvent(QFocusEvent* event) {
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QLabel::focusInEvent(event);
}

void LinkLabel::focusOutEvent(QFocusEvent* event) {
    QFont f = font();
    f.setUnderline(false);
    setFont(f);
    QLabel::focusOutEvent(event);
}
