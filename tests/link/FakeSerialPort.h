#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>
#include <cstring>

#include "link/SerialPort.h"

// An ISerialPort without a device: records opens and writes, hands out
// scripted reads and fails on request. Shared state lives in a Script the test
// keeps, since the link owns the port object.
struct FakePortScript {
    // The link's thread calls the port; a test changes the script under this lock.
    mutable QMutex mutex;
    QStringList opened;  // device paths handed to Open
    bool openSucceeds = true;
    ISerialPort::OpenError openError = ISerialPort::OpenError::NotFound;
    bool isOpen = false;
    QByteArray written;  // every byte written
    bool failWrites = false;
    QList<QByteArray> reads;       // one entry per Read; empty list = silence
    bool failReads = false;        // every read fails
    bool failWhenDrained = false;  // reads fail once `reads` is used up
    bool endless = false;          // a board that never pauses
    int closes = 0;
    bool holdWrites = false;  // writes wait until this is cleared (a board that reads nothing)
    int heldWrites = 0;       // writes waiting for that now
    int microsPerByte = 0;    // a board that reads at this pace
};

class CFakeSerialPort : public ISerialPort {
public:
    explicit CFakeSerialPort(FakePortScript* script) : m_s(script) {}

    bool Open(const QString& devicePath) override {
        QMutexLocker lock(&m_s->mutex);
        m_s->opened.append(devicePath);
        m_s->isOpen = m_s->openSucceeds;
        return m_s->isOpen;
    }
    void Close() override {
        QMutexLocker lock(&m_s->mutex);
        ++m_s->closes;
        m_s->isOpen = false;
    }
    bool IsOpen() const override {
        QMutexLocker lock(&m_s->mutex);
        return m_s->isOpen;
    }
    OpenError LastOpenError() const override {
        QMutexLocker lock(&m_s->mutex);
        return m_s->openSucceeds ? OpenError::None : m_s->openError;
    }
    bool Write(const QByteArray& bytes) override {
        // The waits happen outside the lock, so the test can change the script meanwhile.
        int pace = 0;
        {
            QMutexLocker lock(&m_s->mutex);
            ++m_s->heldWrites;
            while (m_s->holdWrites) {
                lock.unlock();
                QThread::msleep(1);
                lock.relock();
            }
            --m_s->heldWrites;
            pace = m_s->microsPerByte;
        }
        if (pace > 0) {
            QThread::usleep(static_cast<unsigned long>(pace) *
                            static_cast<unsigned long>(bytes.size()));
        }
        QMutexLocker lock(&m_s->mutex);
        if (m_s->failWrites) {
            return false;
        }
        m_s->written += bytes;
        return true;
    }
    qint64 Read(char* buffer, qint64 maxBytes, int) override {
        QMutexLocker lock(&m_s->mutex);
        if (m_s->failReads) {
            return -1;
        }
        if (m_s->endless) {
            std::memset(buffer, 'x', static_cast<size_t>(maxBytes));
            return maxBytes;
        }
        if (m_s->reads.isEmpty()) {
            return m_s->failWhenDrained ? -1 : 0;
        }
        QByteArray& next = m_s->reads.front();
        const qint64 n = qMin<qint64>(maxBytes, next.size());
        std::memcpy(buffer, next.constData(), static_cast<size_t>(n));
        next.remove(0, n);
        if (next.isEmpty()) {
            m_s->reads.pop_front();
        }
        return n;
    }

private:
    FakePortScript* m_s;
};
