// Creation and destruction of the seven windows.
#include "Korvel_GUI_app.h"

#include "Korvel_GUI_aboutWindow.h"
#include "Korvel_GUI_calibWindow.h"
#include "Korvel_GUI_deadtimeWindow.h"
#include "Korvel_GUI_expertWindow.h"
#include "Korvel_GUI_mainWindow.h"
#include "Korvel_GUI_serialWindow.h"
#include "Korvel_GUI_settingWindow.h"
#include "Korvel_GUI_state.h"
#include "Korvel_GUI_trendWindow.h"

#include <QComboBox>

// Creates and deletes the tool's windows and passes a chosen port to the shared state and the
// settings window. The windows get no parent, so no other widget deletes them and DestroyWindows
// has to be called once for each CreateWindows; a second creation without it would lose the first
// set.
void CreateWindows() {
    mainWindow = new TmainWindow;
    settingWindow = new TsettingWindow;
    aboutWindow = new TaboutWindow;
    serialWindow = new TserialWindow;
    calibWindow = new TcalibWindow;
    deadtimeWindow = new TdeadtimeWindow;
    expertWindow = new TexpertWindow;
    // The additions after the seven windows of the basic tool.
    trendWindow = new TtrendWindow;
}

void DestroyWindows() {
    delete trendWindow;
    trendWindow = nullptr;
    delete expertWindow;
    expertWindow = nullptr;
    delete deadtimeWindow;
    deadtimeWindow = nullptr;
    delete calibWindow;
    calibWindow = nullptr;
    delete serialWindow;
    serialWindow = nullptr;
    delete aboutWindow;
    aboutWindow = nullptr;
    delete settingWindow;
    settingWindow = nullptr;
    delete mainWindow;
    mainWindow = nullptr;
}

void ChoosePort(const QString& port) {
    GuiState.com_port = port;
    // The port is kept in GuiState even when there is no settings window to show it, as before
    // CreateWindows or after DestroyWindows.
    if (settingWindow != nullptr) {
        settingWindow->box_com->setEditText(port);
    }
}

QString UiVersion() {
    return QStringLiteral("1.04");
}
