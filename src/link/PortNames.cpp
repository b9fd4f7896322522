#include "link/PortNames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <optional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif
#include <QSerialPortInfo>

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

// The longest serial number taken from a virtual port's file, as USB gives them.
constexpr qsizetype kMaxSerialLength = 64;
// What is read of that file at most: the number, spaces around it, the line end.
constexpr qsizetype kMaxSerialFileBytes = kMaxSerialLength + 16;

// A small regular file's whole content; nothing when it is larger than limit,
// not a regular file, or a link (the file is its maker's own, never a link).
// Never blocks: a FIFO in its place is refused, not waited on.
std::optional<QByteArray> ReadSmallFile(const QString& path, qsizetype limit) {
    QByteArray content(limit + 1, '\0');
    qsizetype total = 0;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    while (total < content.size()) {
        const ssize_t n =
            ::read(fd, content.data() + total, static_cast<size_t>(content.size() - total));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += n;
    }
    ::close(fd);
#else
    const QFileInfo info(path);
    QFile file(path);
    if (info.isSymLink() || !info.isFile() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    total = std::max<qsizetype>(0, file.read(content.data(), content.size()));
#endif
    if (total > limit) {
        return std::nullopt;
    }
    content.truncate(total);
    return content;
}

// The serial number a virtual port's maker left beside its link (the
// simulated board, as a USB adapter has one): "<ports dir>/.<name>.serial",
// one line. Anything but 1..64 printable ASCII characters is no number.
QString VirtualPortSerialNumber(const QString& devicePath) {
    const QString dir = VirtualPortsDir() + u'/';
    if (!devicePath.startsWith(dir)) {
        return {};
    }
    // Only a name the port list offers; the file's path is built from nothing else.
    const QString name = devicePath.mid(dir.size());
    if (!IsAcceptableName(name) || name.startsWith(u'.')) {
        return {};
    }
    const std::optional<QByteArray> content =
        ReadSmallFile(dir + u'.' + name + QStringLiteral(".serial"), kMaxSerialFileBytes);
    if (!content) {
        return {};
    }
    const QByteArray serial = content->trimmed();
    if (serial.isEmpty() || serial.size() > kMaxSerialLength ||
        !std::all_of(serial.begin(), serial.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
        return {};
    }
    return QString::fromLatin1(serial);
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

#ifdef Q_OS_LINUX
namespace {

// An 8250 driver registers its ports whether or not a UART answers there; only
// the kernel's port type tells a real one.
bool IsRealSerial8250(const QString& devicePath) {
    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    serial_struct info{};
    const bool real = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return real;
}

// Bluetooth serial links, USB gadget ports and null-modem pairs have no driver
// behind them in sysfs and are ports all the same.
bool IsDriverlessPort(const QString& name) {
    return name.startsWith(QLatin1String("rfcomm")) || name.startsWith(QLatin1String("ttyGS")) ||
           name.startsWith(QLatin1String("tnt"));
}

}  // namespace

QStringList HardwarePortNamesIn(const QString& ttyClassDir, const QString& devDir) {
    // Every tty whose sysfs entry leads to a device with a driver; the console,
    // the virtual terminals and the pty multiplexer have none. Reading the
    // folder is a few system calls, where a walk of the whole device tree
    // costs the start of the program some 15 ms.
    QStringList names;
    const QStringList entries =
        QDir(ttyClassDir).entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        const QString entry = ttyClassDir + u'/' + name;
        if (IsDriverlessPort(name)) {
            names.append(name);
            continue;
        }
        const QString driver =
            QFileInfo(entry + QStringLiteral("/device/driver")).canonicalFilePath();
        if (driver.isEmpty()) {
            continue;
        }
        // The 8250 ports sit under "serial8250" or, on newer kernels, under the
        // serial core's "port" driver.
        if ((driver.endsWith(QLatin1String("/serial8250")) ||
             driver.endsWith(QLatin1String("/port"))) &&
            !IsRealSerial8250(devDir + u'/' + name)) {
            continue;
        }
        names.append(name);
    }
    SortNatural(names);
    return names;
}
#endif

QStringList AvailablePortNames() {
#ifdef Q_OS_LINUX
    QStringList hardware =
        HardwarePortNamesIn(QStringLiteral("/sys/class/tty"), QStringLiteral("/dev"));
#else
    QStringList hardware;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        hardware.append(info.portName());
    }
    SortNatural(hardware);
#endif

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

QString UsbSerialNumberFor(const QString& devicePath) {
    if (devicePath.isEmpty())
        return {};
    const QString simulated = VirtualPortSerialNumber(devicePath);
    if (!simulated.isEmpty())
        return simulated;
    // A virtual port's link points at the device it stands for.
    const QString device = QFileInfo(devicePath).canonicalFilePath();
    if (device.isEmpty())
        return {};
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        if (QFileInfo(info.systemLocation()).canonicalFilePath() == device)
            return info.serialNumber();
    }
    return {};
}

QString BoardIdentity(const QString& portName) {
    const QString path = DevicePathFor(portName);
    const QString serial = UsbSerialNumberFor(path);
    return serial.isEmpty() ? path : QStringLiteral("usb:") + serial;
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
#ifndef Q_OS_LINUX
    // On Linux a hardware port's device node carries its name (below); elsewhere
    // ask the system where it lives.
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        if (info.portName() == portName) {
            return info.systemLocation();
        }
    }
#endif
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
