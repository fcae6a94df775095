// Checked whole-file writes; see Korvel_GUI_fileWrite.h.
#include "Korvel_GUI_fileWrite.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString cannot(const QString& path, const QString& why) {
    return QStringLiteral("cannot write %1: %2").arg(path, why);
}

} // namespace

bool WriteAll(QFileDevice& f, const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = f.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

bool IsStreamPath(const QString& path) {
    // QFileInfo follows a link (/dev/stdout is one); neither a regular file
    // nor a folder is a device, a pipe or a socket.
    const QFileInfo info(path);
    return info.exists() && !info.isFile() && !info.isDir();
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString& error) {
    if (IsStreamPath(path)) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            error = cannot(path, f.errorString());
            return false;
        }
        if (!WriteAll(f, bytes)) {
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
    // Unbuffered: the write goes to the system now and its result is the
    // system's. Buffered, a write that the system takes only in part (a
    // file-size limit, a disk that fills up) was seen to pass the commit,
    // which then renamed the truncated file over the old one.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = cannot(path, f.errorString());
        return false;
    }
    if (!WriteAll(f, bytes)) {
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
