#pragma once

#include <QString>
#include <QStringList>

// A port name may have at most this many characters; a longer one is refused.
constexpr int kMaxPortNameLength = 15;

// Folder whose links are listed as virtual ports after the hardware ports
// (<runtime dir>/pulsaverde-ports); the simulated board makes its link there.
QString VirtualPortsDir();

// The names for the port list, without "NONE": hardware ports in natural order
// (ttyACM1 before ttyACM10), then the virtual ports, sorted the same way.
QStringList AvailablePortNames();

#ifdef Q_OS_LINUX
// The hardware ports listed in a sysfs tty class folder, in natural order; an
// 8250 port is checked at its node in devDir. AvailablePortNames reads
// /sys/class/tty and /dev.
QStringList HardwarePortNamesIn(const QString& ttyClassDir, const QString& devDir);
#endif

// The device path a port name opens: a hardware port's system location, a
// virtual port's link. Empty when the name is refused (too long, unknown form).
QString DevicePathFor(const QString& portName);

// The serial number the system gives for a USB adapter's port (the one whose
// system location is devicePath); empty for other ports or when it gives none.
// A virtual port's is the one its maker wrote beside its link, in
// "<ports dir>/.<name>.serial" (one line, 1..64 printable ASCII characters;
// anything else is ignored), as the simulated board does; a link without
// that file is looked up as any port. Asks the system for its ports, which
// takes tens of milliseconds: call it off the GUI thread.
QString UsbSerialNumberFor(const QString& devicePath);

// What tells one board from another across connects and ports: its USB
// adapter's serial number where there is one ("usb:<number>", a virtual
// port's as UsbSerialNumberFor reads it), otherwise the device path its port
// name opens. Asks the system for its ports, as
// UsbSerialNumberFor: call it off the GUI thread.
QString BoardIdentity(const QString& portName);

// Natural order of two port names: text parts compared as text, digit runs as numbers.
bool PortNameLess(const QString& a, const QString& b);
