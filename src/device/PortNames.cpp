#include "PortNames.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStandardPaths>
#include <algorithm>

QString VirtualPortsDir() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/pulsaverde-ports");
}

namespace {

bool IsDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Compares two runs of digits by value without converting them, so that any
// length works: leading zeros are skipped, then the shorter run is the smaller.
int CompareNumbers(QStringView a, QStringView b) {
    while (a.size() > 1 && a.front() == u'0') {
        a = a.mid(1);
    }
    while (b.size() > 1 && b.front() == u'0') {
        b = b.mid(1);
    }
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

int NaturalCompare(QStringView a, QStringView b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = IsDigit(a[i]);
        const bool digitB = IsDigit(b[j]);
        qsizetype endA = i;
        while (endA < a.size() && IsDigit(a[endA]) == digitA) {
            ++endA;
        }
        qsizetype endB = j;
        while (endB < b.size() && IsDigit(b[endB]) == digitB) {
            ++endB;
        }
        const QStringView partA = a.mid(i, endA - i);
        const QStringView partB = b.mid(j, endB - j);
        int result = 0;
        if (digitA && digitB) {
            result = CompareNumbers(partA, partB);
        } else {
            result = partA.compare(partB, Qt::CaseInsensitive);
        }
        if (result != 0) {
            return result;
        }
        i = endA;
        j = endB;
    }
    if (i < a.size() || j < b.size()) {
        return i < a.size() ? 1 : -1;
    }
    return 0;
}

void SortNatural(QStringList& names) {
    std::sort(names.begin(), names.end(), PortNameLess);
}

bool IsAcceptableName(const QString& name) {
    return !name.isEmpty() && name.size() <= kMaxPortNameLength && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QStringLiteral(".."));
}

}  // namespace

bool PortNameLess(const QString& a, const QString& b) {
    const int result = NaturalCompare(a, b);
    if (result != 0) {
        return result < 0;
    }
    // Names equal but for case or leading zeros still need a fixed order.
    return a < b;
}

QStringList AvailablePortNames() {
    QStringList hardware;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        hardware.append(info.portName());
    }
    SortNatural(hardware);

    // Links (a simulated board's pty) and plain entries alike; a dangling link
    // is listed too, as it may come back, and simply fails to open meanwhile.
    QStringList virtualPorts =
        QDir(VirtualPortsDir()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    virtualPorts.erase(std::remove_if(virtualPorts.begin(), virtualPorts.end(),
                                      [](const QString& name) { return !IsAcceptableName(name); }),
                       virtualPorts.end());
    SortNatural(virtualPorts);
    return hardware + virtualPorts;
}

QString DevicePathFor(const QString& portName) {
    // The name comes from the port list or the settings: it must never lead the
    // open outside the port folders.
    if (!IsAcceptableName(portName)) {
        return {};
    }
    const QString link = VirtualPortsDir() + u'/' + portName;
    const QFileInfo linkInfo(link);
    if (linkInfo.isSymLink() || linkInfo.exists()) {
        return link;
    }
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        if (info.portName() == portName) {
            return info.systemLocation();
        }
    }
#ifdef Q_OS_WIN
    // COM1..COM9 open as they are; longer names need the device namespace prefix.
    if (portName.size() <= 4) {
        return portName;
    }
    return QStringLiteral("\\\\.\\") + portName;
#else
    return QStringLiteral("/dev/") + portName;
#endif
}
