#include "ProcessSignals.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

void IgnoreBrokenPipes() {
#ifdef Q_OS_UNIX
    // Writes then fail with EPIPE instead of ending the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#endif
}
