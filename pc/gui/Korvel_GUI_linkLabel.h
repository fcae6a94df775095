// A label that acts as a web link: blue, hand cursor, a click or (as it takes
// the keyboard focus) Enter or Space reports `clicked`.
//
// The About window's two addresses are such labels; the label does not open
// anything itself, so that the window's handlers decide what a click does.
#pragma once

#include <QLabel>

class LinkLabel : public QLabel {
    Q_OBJECT
  public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

  signals:
    void clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};
