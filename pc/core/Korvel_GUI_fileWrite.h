// Writing a whole document to a file so that a failure is never mistaken for
// success: the settings backup of the windows and of the command-line client.
//
// A regular file (or a new one) is written aside, flushed to the disk and
// renamed over the old one (QSaveFile): a full disk, a quota or a crash
// leaves the old file as it was and the call reports why. A path that names
// a device or a pipe (/dev/stdout, /dev/full, a FIFO) is written directly,
// because a rename would replace the device node by a plain file (with
// enough rights) or fail; every write and the close are checked there too.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// True when every byte reached the file. False with "cannot write PATH:
// REASON" in `error` otherwise; a regular file is then left unchanged.
bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString& error);

// Writes every byte to an unbuffered file, taking up what the system took
// only in part (the next write then reports why it stopped). False when a
// write failed; the file's errorString() says why.
bool WriteAll(QFileDevice& f, const QByteArray& bytes);

// True when `path` exists and is a device, a pipe or a socket: something a
// log or a document is written into rather than a file it replaces.
bool IsStreamPath(const QString& path);
