#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "board/DeviceTypes.h"
#include "board/ReplyParser.h"
#include "link/SerialPort.h"

// What the link's thread publishes for everyone else: the parsed device state
// and when each streamed quantity last delivered a value.
struct LinkSnapshot {
    DeviceState state;  // rxBuffer always empty here
    bool portOpen = false;
    QString portName;                           // the port the thread holds, empty if none
    qint64 valueTimeNs[kSensorKindCount] = {};  // monotonic arrival of the last value; 0 never
    std::uint64_t bytesRead = 0;
};

// One value as it arrived, in the units the user sees.
struct LinkSample {
    SensorKind kind = SensorKind::None;
    double value = 0;
    qint64 monotonicNs = 0;
};

class CLinkWorker;
using LinkJob = std::function<void(CLinkWorker&)>;

// How a job waits for the link's thread. Every job keeps its place in the one
// order; the lanes differ only in when the queue refuses them.
enum class LinkLane {
    Ordinary,   // refused once kMaxJobs are waiting
    SwitchOff,  // switch-offs and All off: taken beyond that (see Post)
};

// The thread that owns the serial port. It serves the command queue in order,
// drains the port every kDrainPeriodMs whether or not anybody looks, parses
// what arrives and publishes a snapshot. It runs no Qt event loop, so the
// port is read by this thread's timer alone, never per byte.
class CLinkWorker : public QThread {
public:
    explicit CLinkWorker(std::unique_ptr<ISerialPort> port);
    ~CLinkWorker() override;

    // --- Called from any thread ---
    // Queues a job; false (and nothing queued) when its lane is full or the
    // thread is stopping. A switch-off whose key equals one that already waits
    // behind every ordinary job is covered by it and not queued again, so the
    // switch-off lane stays bounded without dropping anything.
    bool Post(LinkJob job, LinkLane lane = LinkLane::Ordinary, const QString& key = {});
    // Jobs waiting, not counting the one being served.
    std::size_t QueuedJobs() const;
    // Serves everything queued so far, then ends the thread.
    void Stop();
    LinkSnapshot Snapshot() const;
    // The values that arrived since the last call, oldest first (bounded).
    std::vector<LinkSample> TakeSamples();
    // Tells the thread about a lost port; called on the link's thread.
    std::function<void(const QString&)> onPortLost;

    // --- On the link's thread only (inside jobs) ---
    bool IsOpen() const;
    const QString& PortName() const { return m_portName; }
    void SetPortName(const QString& name) { m_portName = name; }
    // Points the thread at the port a command was meant for. Commands carry the
    // GUI's port name and epoch (counted up by every connect, disconnect and
    // loss): a command of an epoch whose port failed or was lost is dropped,
    // so nothing queued before the GUI heard of it can open the port again.
    bool Target(const QString& name, quint64 epoch);
    void SetPortEpoch(quint64 epoch) { m_portEpoch = epoch; }
    void MarkEpochDead(quint64 epoch) { m_deadEpoch = epoch; }
    // Opens the port named by PortName() if it is not open yet.
    bool OpenPort();
    ISerialPort::OpenError LastOpenError() const { return m_lastOpenError; }
    void ClosePort();
    // Writes the text and the board's terminating zero byte; opens on demand.
    // False when there is no port or the write failed (the port is then lost).
    bool Send(const QString& text);
    // Reads what there is, waiting up to waitMs for the first byte, and parses it.
    void Drain(int waitMs);
    // Reads and parses until done() is true or timeoutMs have passed; returns done().
    bool WaitUntil(const std::function<bool()>& done, int timeoutMs);
    DeviceState& State() { return m_state; }
    void Publish();

    static constexpr int kDrainPeriodMs = 20;
    static constexpr std::size_t kMaxJobs = 4096;
    // Room kept for unkeyed switch-offs (Disconnect) once the ordinary jobs fill the queue.
    static constexpr std::size_t kSwitchOffReserve = 256;
    static constexpr std::size_t kMaxSamples = 8192;
    static constexpr qint64 kPortReadBuffer = 16 * 1024;
    static constexpr int kDrainMaxBytes = 64 * 1024;  // per drain, so jobs are not starved

protected:
    void run() override;

private:
    void LosePort();
    void Parse(const char* data, qint64 size);

    std::unique_ptr<ISerialPort> m_port;
    QString m_portName;
    quint64 m_portEpoch = 0;
    quint64 m_deadEpoch = ~quint64{0};
    ISerialPort::OpenError m_lastOpenError = ISerialPort::OpenError::None;
    DeviceState m_state;
    qint64 m_valueTimeNs[kSensorKindCount] = {};
    std::uint32_t m_seenCount[kSensorKindCount] = {};
    std::uint64_t m_bytesRead = 0;

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    struct Queued {
        LinkJob job;
        LinkLane lane = LinkLane::Ordinary;
        QString key;
    };
    std::deque<Queued> m_jobs;
    bool m_stopping = false;
    LinkSnapshot m_snapshot;
    std::deque<LinkSample> m_samples;
    std::vector<LinkSample> m_pendingSamples;  // this thread's, moved under the lock at Publish
};
