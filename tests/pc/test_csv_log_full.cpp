// The windows' CSV log on a disk that fills up while it runs: made here with
// a limit on the size of the files this process writes, for the length of
// the test. The log must stop with the reason, count only the rows that
// reached the file, and leave the file ending with a whole row.
#include "Korvel_GUI_csvLog.h"
#include "Korvel_GUI_fileWrite.h"
#include "Korvel_protocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// A file-size limit for the scope; writes beyond it fail with "File too
// large" (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &l) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(CsvLogFull, StopsWithTheReasonAndCountsOnlyWholeRows) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TCsvLog log;
    TGuiState s;
    s.status_reg = 0x4010;
    TickResult read;
    read.transaction = true;
    read.ok = true;
    read.code_or_type = SC_GET_STATUS;
    QString error;
    int failed_at = -1;
    {
        FileSizeLimit limit(2000);
        ASSERT_TRUE(limit.ok());
        ASSERT_TRUE(log.Start(dir.path(), QDateTime::currentDateTime(), error))
            << error.toStdString();
        for (int i = 0; i < 100 && failed_at < 0; ++i) {
            if (!log.Record(read, s, QDateTime::currentDateTime(), error)) {
                failed_at = i;
            }
        }
    }
    ASSERT_GT(failed_at, 0) << "the limit was never reached";
    EXPECT_FALSE(log.active());
    EXPECT_EQ(log.rows(), failed_at);
    EXPECT_TRUE(error.contains(QStringLiteral("File too large"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("after %1 rows").arg(failed_at)))
        << error.toStdString();
    QFile f(log.path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_EQ(text.count('\n'), failed_at + 1);
    EXPECT_TRUE(text.endsWith('\n')) << "the file ends with a whole row";
}

TEST(CsvLogFull, AHeaderThatCannotBeWrittenLeavesNoFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TCsvLog log;
    QString error;
    {
        FileSizeLimit limit(10);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(log.Start(dir.path(), QDateTime::currentDateTime(), error));
    }
    EXPECT_FALSE(log.active());
    EXPECT_TRUE(error.contains(QStringLiteral("File too large"))) << error.toStdString();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

TEST(WholeFile, AFileThatDoesNotFitKeepsTheOldOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("backup.json"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old\n");
    }
    QString error;
    {
        FileSizeLimit limit(512);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(WriteWholeFile(path, QByteArray(600, 'x'), error));
    }
    EXPECT_TRUE(error.contains(QStringLiteral("File too large"))) << error.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("old\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    EXPECT_TRUE(WriteWholeFile(path, QByteArray(600, 'y'), error)) << error.toStdString();
}

TEST(WholeFile, AFullDeviceIsWrittenIntoAndReportsItsError) {
    QString error;
    EXPECT_FALSE(WriteWholeFile(QStringLiteral("/dev/full"), QByteArray("{}\n"), error));
    EXPECT_TRUE(error.contains(QStringLiteral("No space left on device"))) << error.toStdString();
    EXPECT_TRUE(IsStreamPath(QStringLiteral("/dev/full")));
    EXPECT_TRUE(WriteWholeFile(QStringLiteral("/dev/null"), QByteArray("{}\n"), error));
}

} // namespace
