#pragma once

#include <QSerialPort>

#include "link/SerialPort.h"

// The real transport: a QSerialPort used synchronously on the link's thread,
// which runs no event loop: the port is read when the thread asks, never per byte.
class CQtSerialPortChannel : public ISerialPort {
public:
    CQtSerialPortChannel();
    ~CQtSerialPortChannel() override;

    bool Open(const QString& devicePath) override;
    void Close() override;
    bool IsOpen() const override;
    OpenError LastOpenError() const override { return m_openError; }
    bool Write(const QByteArray& bytes) override;
    qint64 Read(char* buffer, qint64 maxBytes, int timeoutMs) override;

private:
    bool HasLostDevice() const;
    void DropDtrAndRts();

    QSerialPort m_port;
    OpenError m_openError = OpenError::None;
};
