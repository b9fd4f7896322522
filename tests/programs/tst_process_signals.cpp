// The process survives a reader that goes away: the write fails instead.
#include <QtTest>

#include "programs/ProcessSignals.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#include <cerrno>
#endif

class TestProcessSignals : public QObject {
    Q_OBJECT

private slots:
    void writeToAPipeWithoutReaderFails() {
#ifdef Q_OS_UNIX
        ProcessSignals::IgnoreBrokenPipes();
        int ends[2] = {-1, -1};
        QCOMPARE(::pipe(ends), 0);
        ::close(ends[0]);
        // Without the start-up call this write ends the test process.
        errno = 0;
        const ssize_t written = ::write(ends[1], "1\t0\r\n", 5);
        const int error = errno;
        ::close(ends[1]);
        QCOMPARE(written, ssize_t(-1));
        QCOMPARE(error, EPIPE);
#else
        QSKIP("no broken-pipe signal on this system");
#endif
    }
};

QTEST_GUILESS_MAIN(TestProcessSignals)
#include "tst_process_signals.moc"
