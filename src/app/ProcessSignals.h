#pragma once

// A reader that goes away (a pipe, a socket) must cost a failed write, which
// the writer reports, never the whole program with its pumps left running.
// Call once at start, before any file or socket is written.
void IgnoreBrokenPipes();
