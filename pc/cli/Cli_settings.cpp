// The client's reading of a settings document; see Cli_settings.h.
#include "Cli_settings.h"

#include "Cli_exit.h"

Settings ParseSettingsDocument(const QByteArray& bytes, const QString& file) {
    Settings s;
    QString error;
    if (!ReadSettingsDocument(bytes, file, s, error)) {
        throw CliFailure{EXIT_USAGE, error};
    }
    return s;
}
