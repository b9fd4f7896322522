#include "PortNames.h"

QString VirtualPortsDir() { return {}; }
QStringList AvailablePortNames() { return {}; }
QString DevicePathFor(const QString&) { return {}; }
bool PortNameLess(const QString& a, const QString& b) { return a < b; }
