#pragma once

// The program without a window (--headless): the link, the gate, the alarms,
// logging and the automation interface on a QCoreApplication, for lab PCs
// that only run scripts. SIGTERM and SIGINT switch the board off and end it.
// Returns the exit code.
int RunHeadless(int argc, char* argv[]);
