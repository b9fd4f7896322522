#pragma once

class QCoreApplication;

// `pulsaverde --run FILE --port NAME`: runs one protocol against the board on
// NAME without the window, prints each step as it starts and tells the outcome
// by the exit code. QtCore only, so it runs where no display is.
namespace ProtocolCli {

enum ExitCode : int {
    kCompleted = 0,
    kUsage = 2,      // the command line is wrong
    kRefused = 3,    // the file cannot be read or the check refuses it; nothing was sent
    kAborted = 4,    // Ctrl+C, SIGTERM, a timeout that aborts, a command the gate refused
    kAllOff = 5,     // an alarm whose action is all off ended the run
    kBoardLost = 6,  // the board went away during the run
    kNoBoard = 7,    // no board answered on the port
};

// Runs the event loop until the protocol has ended, everything is switched off
// and the link has served its last command; returns the exit code.
int Run(QCoreApplication& app);

}  // namespace ProtocolCli
