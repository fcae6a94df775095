// The seven windows' life: created together at start in a fixed order (the
// main window first, as it is the main form), destroyed together at the end.
//
// The program, the screenshot tool and the tests all go through these two
// calls, so they run exactly the windows the user sees.
#pragma once

#include <QString>

// Creates mainWindow, settingWindow, aboutWindow, serialWindow, calibWindow,
// deadtimeWindow and expertWindow, in this order, then the trend window;
// none is shown.
void CreateWindows();

// Deletes them in reverse order and clears the pointers.
void DestroyWindows();

// Points the link at `port` (the COM-port box shows it too).
void ChoosePort(const QString& port);

// The user-interface version, "1.04".
QString UiVersion();
