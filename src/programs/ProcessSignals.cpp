/*
 * Turns SIGINT and SIGTERM into a Qt signal and can make the process ignore SIGPIPE. The handler
 * writes the signal number as one byte into a socket pair; a notifier on the other end reads it in
 * the event loop and emits terminationRequested. The pair and the saved handlers are globals
 * because a signal handler gets no object pointer.
 */
#include "programs/ProcessSignals.h"

#include <QSocketNotifier>
#include <QtGlobal>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_UNIX
int g_pipe[2] = {-1, -1};
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};

// Only async-signal-safe work here; the event loop does the rest.
void OnSignal(int signal) {
    const char c = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &c, 1);
}
#endif
}  // namespace

void ProcessSignals::IgnoreBrokenPipes() {
#ifdef Q_OS_UNIX
    // Writes then fail with EPIPE instead of ending the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

ProcessSignals::ProcessSignals(QObject* parent) : QObject(parent) {}

ProcessSignals::~ProcessSignals() {
#ifdef Q_OS_UNIX
    if (!m_watching)
        return;
    // The notifier goes before its descriptor is closed, or it would watch a closed socket.
    m_notifier.reset();
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
}

bool ProcessSignals::Watch() {
#ifdef Q_OS_UNIX
    if (m_watching)
        return true;
    if (g_pipe[0] >= 0) {
        errno = EBUSY;  // another watcher has them
        return false;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return false;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char c = 0;
        // One byte per activation is enough: the notifier fires again while more bytes wait.
        if (::read(g_pipe[1], &c, 1) == 1)
            emit terminationRequested(static_cast<unsigned char>(c));
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // System calls that the signal interrupts are restarted where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    m_watching = true;
    return ::sigaction(SIGINT, &action, &g_oldInt) == 0 &&
           ::sigaction(SIGTERM, &action, &g_oldTerm) == 0;
#else
    return true;
#endif
}
