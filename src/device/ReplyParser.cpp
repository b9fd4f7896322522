#include "ReplyParser.h"

void ParseLine(std::string_view, DeviceState&) {}
void ParseReceived(std::string_view, DeviceState&) {}
