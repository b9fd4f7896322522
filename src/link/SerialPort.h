#pragma once

#include <QByteArray>
#include <QString>

// The byte transport under CDeviceLink. The real one sits on QSerialPort; unit
// tests swap in a fake. All calls are synchronous and run on the link's thread.
class ISerialPort {
public:
    enum class OpenError { None, NotFound, Permission, Busy, Other };

    virtual ~ISerialPort() = default;

    // Opens the device exclusively with 115200 8N1, no flow control, DTR and RTS
    // dropped without a reset pulse, both buffers purged.
    virtual bool Open(const QString& devicePath) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Why the last Open failed; lets the link tell the user what to do.
    virtual OpenError LastOpenError() const = 0;

    // Writes all bytes; false when the write failed (the link then closes the port).
    virtual bool Write(const QByteArray& bytes) = 0;

    // Reads up to maxBytes: returns what is buffered at once, otherwise waits up
    // to timeoutMs for the first byte. Returns the byte count, 0 on silence, -1
    // when the read failed (device gone).
    virtual qint64 Read(char* buffer, qint64 maxBytes, int timeoutMs) = 0;
};
