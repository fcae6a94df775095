// Checked whole-file writes; see Korvel_GUI_fileWrite.h.
#include "Korvel_GUI_fileWrite.h"

#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace {

QString cannot(const QString& path, const QString& why) {
    return QStringLiteral("cannot write %1: %2").arg(path, why);
}

} // namespace

bool IsStreamPath(const QString& path) {
    struct stat st {};
    // stat follows a link: /dev/stdout is a link to the descriptor's file.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
           S_ISSOCK(st.st_mode);
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString& error) {
    if (IsStreamPath(path)) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            error = cannot(path, f.errorString());
            return false;
        }
        if (f.write(bytes) != bytes.size()) {
            error = cannot(path, f.errorString());
            return false;
        }
        f.close();
        if (f.error() != QFileDevice::NoError) {
            error = cannot(path, f.errorString());
            return false;
        }
        return true;
    }
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        error = cannot(path, f.errorString());
        return false;
    }
    // QSaveFile remembers the first failing write and refuses to commit;
    // the size check only catches a short write it did not report.
    if (f.write(bytes) != bytes.size()) {
        const QString why = f.errorString();
        f.cancelWriting();
        error = cannot(path, why);
        return false;
    }
    if (!f.commit()) {
        error = cannot(path, f.errorString());
        return false;
    }
    return true;
}
