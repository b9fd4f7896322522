#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <functional>
#include <optional>

// One open client end of a simulated board's pty, with plain POSIX reads and
// writes, so that nothing of the device link is involved.
class CPtyClient {
public:
    explicit CPtyClient(const QString& path) {
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) {
            termios tio{};
            ::tcgetattr(fd_, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    CPtyClient(const CPtyClient&) = delete;
    CPtyClient& operator=(const CPtyClient&) = delete;
    ~CPtyClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Write(const QByteArray& bytes) {
        return ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    }
    // A command as the program puts it on the wire: CR LF and one zero byte.
    bool Command(const QByteArray& text) { return Write(text + QByteArray("\r\n\0", 3)); }

    // Reads whatever arrives within the time; stops early at end of file or error.
    QByteArray ReadFor(int ms) {
        QByteArray all;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(ms - t.elapsed())) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, n);
        }
        return all;
    }

    // The next complete line (without CR LF) for which the test holds, or an
    // empty optional when none came in time. Lines that do not match are dropped.
    std::optional<QByteArray> NextLine(const std::function<bool(const QByteArray&)>& match,
                                       int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            const qsizetype end = pending_.indexOf("\r\n");
            if (end >= 0) {
                const QByteArray line = pending_.left(end);
                pending_.remove(0, end + 2);
                if (match(line))
                    return line;
                continue;
            }
            const qint64 left = timeoutMs - t.elapsed();
            if (left <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            pending_.append(buf, n);
        }
    }
    std::optional<QByteArray> NextLine(int timeoutMs = 5000) {
        return NextLine([](const QByteArray&) { return true; }, timeoutMs);
    }
    // The next line that is not a sensor value line.
    std::optional<QByteArray> NextAnswer(int timeoutMs = 5000) {
        return NextLine([](const QByteArray& l) { return !IsValueLine(l); }, timeoutMs);
    }
    static bool IsValueLine(const QByteArray& l) {
        return l.startsWith("V=") || l.startsWith("p=") || l.startsWith("TC=") ||
               l.startsWith("A1=") || l.startsWith("A2=") || l.startsWith("A3=") ||
               l.startsWith("G=");
    }

private:
    int fd_ = -1;
    QByteArray pending_;
};
