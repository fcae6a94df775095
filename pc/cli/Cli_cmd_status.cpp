// `status`: one full read rotation, printed for people or as JSON.
#include "Cli_commands.h"
#include "Cli_exit.h"
#include "Cli_output.h"
#include "Cli_session.h"

#include <QJsonDocument>

int Cmd_Status(const Invocation& inv) {
    Session session(inv.port);
    session.connect();
    session.readAll();
    if (inv.has(QStringLiteral("json"))) {
        Say(QString::fromUtf8(QJsonDocument(StatusJson(session.state(), inv.port))
                                  .toJson(QJsonDocument::Indented))
                .trimmed());
    } else {
        Say(StatusText(session.state(), inv.port));
    }
    return EXIT_OK;
}
