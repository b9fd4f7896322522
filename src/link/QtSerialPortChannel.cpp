#include "link/QtSerialPortChannel.h"

#include <QElapsedTimer>
#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// A board behind a USB adapter takes a few bytes at 115200 baud in well under
// a second; a write that cannot go out within this time finds no device.
constexpr int kWriteTimeoutMs = 2000;

}  // namespace

// What the port may hold between two reads; the driver holds the rest and the
// line waits, so nothing grows however fast the board sends.
constexpr qint64 kReadBufferBytes = 16 * 1024;

CQtSerialPortChannel::CQtSerialPortChannel() {
    m_port.setReadBufferSize(kReadBufferBytes);
}
CQtSerialPortChannel::~CQtSerialPortChannel() {
    Close();
}

bool CQtSerialPortChannel::Open(const QString& devicePath) {
    Close();
    m_openError = OpenError::None;
    m_port.setPortName(devicePath);
    m_port.setBaudRate(QSerialPort::Baud115200);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    // QSerialPort opens exclusively (lock file and TIOCEXCL on Unix).
    if (!m_port.open(QIODevice::ReadWrite)) {
        switch (m_port.error()) {
            case QSerialPort::DeviceNotFoundError:
                m_openError = OpenError::NotFound;
                break;
            case QSerialPort::PermissionError:
#ifdef Q_OS_UNIX
                // Qt also reports a port held by another program (lock file,
                // EBUSY) as a permission error; only missing rights are ours
                // to explain.
                m_openError = ::access(QFile::encodeName(devicePath).constData(), R_OK | W_OK) == 0
                                  ? OpenError::Busy
                                  : OpenError::Permission;
#else
                m_openError = OpenError::Permission;
#endif
                break;
            case QSerialPort::OpenError:
                m_openError = OpenError::Busy;
                break;
            default:
                m_openError = OpenError::Other;
                break;
        }
        m_port.clearError();
        return false;
    }
    DropDtrAndRts();
    m_port.clear(QSerialPort::AllDirections);
    m_port.clearError();
    return true;
}

void CQtSerialPortChannel::DropDtrAndRts() {
    // An ESP32 auto-reset circuit resets the board while RTS is asserted
    // alone, so both lines go down in one step. A pty knows neither line: the
    // failure is expected there and harmless.
#ifdef Q_OS_UNIX
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(static_cast<int>(m_port.handle()), TIOCMBIC, &lines);
#else
    m_port.setRequestToSend(false);
    m_port.setDataTerminalReady(false);
#endif
    m_port.clearError();
}

void CQtSerialPortChannel::Close() {
    if (m_port.isOpen()) {
        m_port.close();
    }
    m_port.clearError();
}

bool CQtSerialPortChannel::IsOpen() const {
    return m_port.isOpen();
}

bool CQtSerialPortChannel::HasLostDevice() const {
    const QSerialPort::SerialPortError error = m_port.error();
    return error == QSerialPort::ReadError || error == QSerialPort::WriteError ||
           error == QSerialPort::ResourceError;
}

bool CQtSerialPortChannel::Write(const QByteArray& bytes) {
    if (!m_port.isOpen() || HasLostDevice()) {
        return false;
    }
    if (m_port.write(bytes.constData(), bytes.size()) != bytes.size()) {
        return false;
    }
    // Without an event loop nothing goes out until we wait for it; with nothing
    // pending the wait would block for its whole time-out, so test first.
    QElapsedTimer timer;
    timer.start();
    while (m_port.bytesToWrite() > 0) {
        const int left = kWriteTimeoutMs - static_cast<int>(timer.elapsed());
        if (left <= 0) {
            return false;
        }
        if (!m_port.waitForBytesWritten(left)) {
            if (HasLostDevice()) {
                return false;
            }
            m_port.clearError();
        }
    }
    return true;
}

qint64 CQtSerialPortChannel::Read(char* buffer, qint64 maxBytes, int timeoutMs) {
    if (!m_port.isOpen() || HasLostDevice()) {
        return -1;
    }
    if (m_port.bytesAvailable() == 0) {
        if (!m_port.waitForReadyRead(timeoutMs)) {
            // A closed pty master or a pulled adapter ends the wait at once with
            // a read error while the port still counts as open.
            if (HasLostDevice()) {
                return -1;
            }
            m_port.clearError();  // a plain time-out: the line was quiet
            if (m_port.bytesAvailable() == 0) {
                return 0;
            }
        }
    }
    // What did arrive is handed out; a loss shows on the next call.
    return m_port.read(buffer, maxBytes);
}
