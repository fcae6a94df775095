// The About dialog: the program's name, its user-interface version, the
// version of the service protocol it speaks, and two web links.
//
// The two addresses are user settings ("about/makerUrl", "about/chipUrl" of
// Korvel/Korvel_GUI), put in by whoever ships the program; an address that
// is not set hides its row instead of showing a placeholder. The pictures
// are the project's own images.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class LinkLabel;

class TaboutWindow : public QDialog {
    Q_OBJECT
  public:
    explicit TaboutWindow(QWidget* parent = nullptr);

    void but_okClick();
    void Label1Click();
    void Label2Click();

    // The addresses in use (settings or defaults).
    static QString MakerUrl();
    static QString ChipUrl();

    static constexpr int ProtocolVersion = 104; // 1.04 of the service protocol

    QLabel* Image1;
    LinkLabel* Label2; // the chip maker's address, beside Image1
    QLabel* Image2;
    LinkLabel* Label1; // the maker's address, beside Image2
    QLabel* Label9;
    QLabel* Label3;
    QLabel* SwVersion;
    QLabel* Label4;
    QLabel* ComVersion;
    QPushButton* but_ok;
};

extern TaboutWindow* aboutWindow;
