#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// A bare board stand-in for wire tests: the master side of a pty, served by
// its own thread, recording every byte the link writes and answering each
// command line through a responder. The slave is reached through a link in a
// ports folder, exactly as a virtual port.
class CPtyPeer {
public:
    // Given the command text without CR LF; returns the bytes to answer.
    using Responder = std::function<QByteArray(const QByteArray& command)>;

    CPtyPeer(const QString& portsDir, const QString& name);
    ~CPtyPeer();
    CPtyPeer(const CPtyPeer&) = delete;
    CPtyPeer& operator=(const CPtyPeer&) = delete;

    bool IsValid() const { return m_master >= 0; }
    QString SlavePath() const { return m_slavePath; }
    QString LinkPath() const { return m_linkPath; }

    void SetResponder(Responder responder);
    QByteArray Received() const;  // raw bytes, zero bytes included
    void ClearReceived();
    // Waits until the raw bytes hold `bytes`.
    bool WaitForReceived(const QByteArray& bytes, int timeoutMs) const;

    bool Write(const QByteArray& bytes);
    // Sends text without line ends, never pausing, until StopFlood.
    void StartFlood();
    void StopFlood();
    // Waits until the flood has written at least this many bytes.
    bool WaitForFlooded(qint64 bytes, int timeoutMs) const;
    // Closes the master as a pulled adapter would.
    void Unplug();

private:
    void Run();
    void HandleCommands();

    int m_master = -1;
    int m_slaveHold = -1;  // keeps the slave alive while the link has it closed
    QString m_slavePath;
    QString m_linkPath;
    mutable std::mutex m_mutex;
    QByteArray m_received;
    QByteArray m_pending;  // not yet answered
    Responder m_responder;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flood{false};
    std::atomic<qint64> m_flooded{0};
    std::thread m_thread;
    std::thread m_floodThread;
};
