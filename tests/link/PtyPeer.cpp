/*
 * Plays the board's end of a serial line on the master side of a pseudo-terminal. The constructor
 * publishes the slave under a link and starts a thread, which records incoming bytes, cuts them
 * into commands and writes back what the responder returns. A second thread can flood the line
 * meanwhile. The mutex guards the byte buffers and the responder; atomic flags stop the threads,
 * which are joined before the descriptors close.
 */
#include "link/PtyPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstdlib>

CPtyPeer::CPtyPeer(const QString& portsDir, const QString& name) {
    // Non-blocking, so that a full line yields EAGAIN and the write loops can still notice a
    // deadline or a stop flag.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        return;
    }
    m_slavePath = QString::fromLocal8Bit(::ptsname(m_master));
    // Raw from the start, so that the settings restored when the link closes
    // the port translate nothing either.
    m_slaveHold = ::open(m_slavePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (m_slaveHold >= 0) {
        termios tio{};
        ::tcgetattr(m_slaveHold, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slaveHold, TCSANOW, &tio);
    }
    m_linkPath = portsDir + u'/' + name;
    // QFile::link does not replace an existing file, so a leftover link of that name has to go
    // first.
    QFile::remove(m_linkPath);
    if (!QFile::link(m_slavePath, m_linkPath)) {
        ::close(m_master);
        m_master = -1;
        return;
    }
    // Started last, since Run uses the members set above.
    m_thread = std::thread([this] { Run(); });
}

CPtyPeer::~CPtyPeer() {
    StopFlood();
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    Unplug();
}

void CPtyPeer::SetResponder(Responder responder) {
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

QByteArray CPtyPeer::Received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void CPtyPeer::ClearReceived() {
    // Clears the record only; an unfinished command in m_pending is still answered later.
    std::lock_guard lock(m_mutex);
    m_received.clear();
}

bool CPtyPeer::WaitForReceived(const QByteArray& bytes, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (Received().contains(bytes)) {
            return true;
        }
        QThread::msleep(2);
    }
    // One last look, for bytes that arrived during the final sleep or when the timeout is 0.
    return Received().contains(bytes);
}

bool CPtyPeer::Write(const QByteArray& bytes) {
    qsizetype done = 0;
    QDeadlineTimer deadline(2000);
    while (done < bytes.size() && !deadline.hasExpired()) {
        const int fd = m_master;
        if (fd < 0) {
            return false;
        }
        // The line may take only part of the bytes, so each round continues at the offset already
        // reached.
        const ssize_t n = ::write(fd, bytes.constData() + done, bytes.size() - done);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
        }
    }
    return done == bytes.size();
}

void CPtyPeer::StartFlood() {
    // Set before the thread starts, or its loop could see false and end at once. Call StopFlood
    // before flooding again: assigning to a joinable std::thread ends the program.
    m_flood = true;
    m_floodThread = std::thread([this] {
        const QByteArray text(256, 'x');
        while (m_flood) {
            const int fd = m_master;
            if (fd < 0) {
                break;
            }
            const ssize_t n = ::write(fd, text.constData(), text.size());
            if (n > 0) {
                m_flooded += n;
            } else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 5);
            }
        }
    });
}

bool CPtyPeer::WaitForFlooded(qint64 bytes, int timeoutMs) const {
    QDeadlineTimer deadline(timeoutMs);
    // m_flooded is not reset between floods, so the count covers the peer's whole life.
    while (m_flooded < bytes && !deadline.hasExpired()) {
        QThread::msleep(2);
    }
    return m_flooded >= bytes;
}

void CPtyPeer::StopFlood() {
    m_flood = false;
    if (m_floodThread.joinable()) {
        m_floodThread.join();
    }
}

void CPtyPeer::Unplug() {
    StopFlood();
    m_stop = true;
    // A responder may call this on the peer's own thread, which cannot join itself; the destructor
    // joins it then.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    if (m_slaveHold >= 0) {
        ::close(m_slaveHold);
        m_slaveHold = -1;
    }
    if (!m_linkPath.isEmpty()) {
        QFile::remove(m_linkPath);
    }
}

void CPtyPeer::Run() {
    char buffer[512];
    while (!m_stop) {
        pollfd p{m_master, POLLIN, 0};
        // The 5 ms limit lets the loop notice m_stop on a silent line.
        if (::poll(&p, 1, 5) <= 0) {
            continue;
        }
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) {
            QThread::msleep(2);  // no slave open at the moment
            continue;
        }
        {
            std::lock_guard lock(m_mutex);
            m_received.append(buffer, n);
            m_pending.append(buffer, n);
        }
        HandleCommands();
    }
}

void CPtyPeer::HandleCommands() {
    for (;;) {
        QByteArray command;
        // The responder is copied under the lock but called without it, so it may itself call
        // Received or SetResponder without a deadlock.
        Responder responder;
        {
            std::lock_guard lock(m_mutex);
            const qsizetype end = m_pending.indexOf("\r\n");
            if (end < 0) {
                return;
            }
            command = m_pending.left(end);
            m_pending.remove(0, end + 2);
            // The zero follows the CR LF and so sits at the front of the next command:
            // "V\r\n\0\r\n\0" gives "V", then "\0", which becomes the empty command.
            command.replace('\0', QByteArray());  // the zero byte after each command
            responder = m_responder;
        }
        if (responder) {
            const QByteArray answer = responder(command);
            if (!answer.isEmpty()) {
                Write(answer);
            }
        }
    }
}
