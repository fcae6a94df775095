// The About dialog.
#include "Korvel_GUI_aboutWindow.h"

#include "Korvel_GUI_app.h"
#include "Korvel_GUI_linkLabel.h"
#include "Korvel_GUI_look.h"
#include "Korvel_GUI_state.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

// Builds the About dialog once and afterwards only shows or hides it. The constructor reads the
// two link addresses from the user settings through ChipUrl and MakerUrl, makes them the texts of
// the link labels, and hides each row whose address is empty. A click on a link opens the label's
// own text, so a setting changed while the program runs has no effect until the window is created
// again. OK hides the dialog and keeps the object for the next time.
TaboutWindow* aboutWindow = nullptr;

namespace {

// A missing key gives an empty string, and trimming makes an entry of blanks count as missing too.
QString Setting(const QString& key) {
    const QSettings s(QStringLiteral("Korvel"), QStringLiteral("Korvel_GUI"));
    return s.value(key).toString().trimmed();
}

// A picture shown stretched to a fixed size that ignores the mouse.
QLabel* Picture(const char* name, const QString& resource) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(name));
    label->setPixmap(QPixmap(resource));
    // The picture is scaled to the label, so the fixed size holds whatever the image file
    // measures.
    label->setScaledContents(true);
    label->setFixedSize(72, 48);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

// Empty when the setting is absent; there is no built-in address to fall back on.
QString TaboutWindow::MakerUrl() {
    return Setting(QStringLiteral("about/makerUrl"));
}

QString TaboutWindow::ChipUrl() {
    return Setting(QStringLiteral("about/chipUrl"));
}

TaboutWindow::TaboutWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("aboutWindow"));
    setFont(Look::Font());
    setWindowTitle(QStringLiteral("About"));

    Image1 = Picture("Image1", QStringLiteral(":/korvel/about_chip.png"));
    // Label2 belongs to Image1 and Label1 to Image2, so the numbers run crosswise; the pairs in
    // the loop below and the grid rows must keep this pairing.
    Label2 = new LinkLabel(ChipUrl());
    Label2->setObjectName(QStringLiteral("Label2"));
    Image2 = Picture("Image2", QStringLiteral(":/korvel/about_maker.png"));
    Label1 = new LinkLabel(MakerUrl());
    Label1->setObjectName(QStringLiteral("Label1"));
    Label9 = new QLabel(QStringLiteral("Korvel GUI"));
    Label9->setObjectName(QStringLiteral("Label9"));
    Look::SetPointSize(Label9, 12);
    Label3 = new QLabel(QStringLiteral("User interface version"));
    Label3->setObjectName(QStringLiteral("Label3"));
    SwVersion = new QLabel(QStringLiteral("0.00"));
    SwVersion->setObjectName(QStringLiteral("SwVersion"));
    Label4 = new QLabel(QStringLiteral("Communication protocol version"));
    Label4->setObjectName(QStringLiteral("Label4"));
    ComVersion = new QLabel(QStringLiteral("0.00"));
    ComVersion->setObjectName(QStringLiteral("ComVersion"));
    Look::SetPointSize(SwVersion, 10);
    Look::SetPointSize(ComVersion, 10);
    but_ok = new QPushButton(QStringLiteral("OK"));
    but_ok->setObjectName(QStringLiteral("but_ok"));
    but_ok->setDefault(true);

    // The versions, filled once at creation.
    SwVersion->setText(UiVersion());
    // The digits replace positions 0, 2 and 3 and the point at position 1 stays. For 104 that
    // gives 104 / 100 = 1, (104 % 100) / 10 = 0 and 104 % 10 = 4, hence "1.04". The version must
    // stay below 1000 for the first part to be one digit.
    QString com = QStringLiteral("0.00");
    com[0] = QLatin1Char(DigitChar(ProtocolVersion / 100));
    com[2] = QLatin1Char(DigitChar((ProtocolVersion % 100) / 10));
    com[3] = QLatin1Char(DigitChar(ProtocolVersion % 10));
    ComVersion->setText(com);

    // An address nobody set is no link: its row (picture and label) is
    // left out rather than pointing at a placeholder.
    for (auto [picture, link] :
         {std::pair<QLabel*, LinkLabel*>{Image1, Label2}, {Image2, Label1}}) {
        const bool set = !link->text().isEmpty();
        picture->setHidden(!set);
        link->setHidden(!set);
    }

    auto* grid = new QGridLayout;
    grid->addWidget(Image1, 0, 0);
    grid->addWidget(Label2, 0, 1);
    grid->addWidget(Image2, 1, 0);
    grid->addWidget(Label1, 1, 1);
    auto* versions = new QGridLayout;
    versions->addWidget(Label3, 0, 0);
    versions->addWidget(SwVersion, 0, 1, Qt::AlignRight);
    versions->addWidget(Label4, 1, 0);
    versions->addWidget(ComVersion, 1, 1, Qt::AlignRight);
    auto* box = new QVBoxLayout(this);
    box->addLayout(grid);
    box->addSpacing(6);
    box->addWidget(Label9);
    box->addLayout(versions);
    box->addWidget(but_ok, 0, Qt::AlignHCenter);
    // The dialog takes the size its layout asks for; as hidden widgets take no room, it shrinks
    // when a link row is left out.
    box->setSizeConstraint(QLayout::SetFixedSize);

    connect(but_ok, &QPushButton::clicked, this, &TaboutWindow::but_okClick);
    connect(Label1, &LinkLabel::clicked, this, &TaboutWindow::Label1Click);
    connect(Label2, &LinkLabel::clicked, this, &TaboutWindow::Label2Click);
    // The keyboard follows the rows from top to bottom, which means Label2 before Label1.
    setTabOrder(Label2, Label1);
    setTabOrder(Label1, but_ok);
}

void TaboutWindow::but_okClick() {
    hide();
}

void TaboutWindow::Label1Click() {
    // A browser that fails to start is not reported.
    QDesktopServices::openUrl(QUrl(Label1->text()));
}

void TaboutWindow::Label2Click() {
    QDesktopServices::openUrl(QUrl(Label2->text()));
}
