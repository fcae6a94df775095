// The settings document for the client's commands: the shared document
// (Korvel_GUI_settingsDoc.h) with the client's way of failing.
//
// A document that cannot be used ends a command with the usage status, as a
// mistyped option does, so reading one throws the client's failure instead
// of returning a flag every caller would have to pass on.
#pragma once

#include "Korvel_GUI_settingsDoc.h"

// Throws a usage failure naming the file and the key when the document
// cannot be used.
Settings ParseSettingsDocument(const QByteArray& bytes, const QString& file);
