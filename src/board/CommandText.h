#pragma once

#include <QString>

#include "board/BoardCommand.h"

// Readable form of a command, as the history and the log show it.
QString CommandText(const BoardCommand& command);

// The outputs a command acts on, as a bit set over Output.
unsigned TouchedOutputs(const BoardCommand& command);

// A frequency group's name: "CH1-CH4", "CH5" or "CH6".
QString FrequencyGroupName(int group);
