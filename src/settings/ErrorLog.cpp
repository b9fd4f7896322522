#include "ErrorLog.h"

Q_LOGGING_CATEGORY(lcTrace, "pulsaverde.trace")

void LogError(const QString&) {}
void TraceDebug(const char*, ...) {}
