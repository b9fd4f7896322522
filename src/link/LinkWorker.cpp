#include "link/LinkWorker.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <algorithm>
#include <chrono>

#include "board/Quantities.h"
#include "link/PortNames.h"
#include "link/QtSerialPortChannel.h"

Q_DECLARE_LOGGING_CATEGORY(lcSerial)

namespace {

constexpr int kMaxCommandChars = 128;  // longer command texts are cut
constexpr int kChunkBytes = 4096;

qint64 MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CLinkWorker::CLinkWorker(std::unique_ptr<ISerialPort> port) : m_port(std::move(port)) {
    setObjectName(QStringLiteral("link"));
}

CLinkWorker::~CLinkWorker() {
    Stop();
    wait();
}

bool CLinkWorker::Post(LinkJob job, LinkLane lane, const QString& key) {
    QMutexLocker lock(&m_mutex);
    if (m_stopping) {
        return false;
    }
    if (m_jobs.size() >= kMaxJobs) {
        if (lane == LinkLane::Ordinary) {
            return false;
        }
        // Switch-offs commute among themselves: an identical one waiting after
        // the last ordinary job goes out where this one would.
        if (!key.isEmpty()) {
            for (auto it = m_jobs.rbegin(); it != m_jobs.rend() && it->lane == LinkLane::SwitchOff;
                 ++it) {
                if (it->key == key) {
                    return true;
                }
            }
        }
        if (m_jobs.size() >= kMaxJobs + kSwitchOffReserve) {
            return false;
        }
    }
    m_jobs.push_back({std::move(job), lane, key});
    m_wake.wakeOne();
    return true;
}

std::size_t CLinkWorker::QueuedJobs() const {
    QMutexLocker lock(&m_mutex);
    return m_jobs.size();
}

void CLinkWorker::Stop() {
    QMutexLocker lock(&m_mutex);
    m_stopping = true;
    m_wake.wakeOne();
}

LinkSnapshot CLinkWorker::Snapshot() const {
    QMutexLocker lock(&m_mutex);
    return m_snapshot;
}

std::vector<LinkSample> CLinkWorker::TakeSamples() {
    QMutexLocker lock(&m_mutex);
    std::vector<LinkSample> out(m_samples.begin(), m_samples.end());
    m_samples.clear();
    return out;
}

void CLinkWorker::run() {
    // The real port is made here, so that it belongs to this thread.
    if (!m_port) {
        m_port = std::make_unique<CQtSerialPortChannel>();
    }
    for (;;) {
        LinkJob job;
        {
            QMutexLocker lock(&m_mutex);
            if (m_jobs.empty()) {
                if (m_stopping) {
                    break;
                }
                // With a port open the thread wakes to drain it; without one it
                // sleeps until somebody asks for something.
                if (m_port->IsOpen()) {
                    m_wake.wait(&m_mutex, QDeadlineTimer(kDrainPeriodMs));
                } else {
                    m_wake.wait(&m_mutex);
                }
            }
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front().job);
                m_jobs.pop_front();
            }
        }
        if (job) {
            job(*this);
        }
        Drain(0);
        Publish();
    }
    ClosePort();
    Publish();
    m_port.reset();
}

bool CLinkWorker::IsOpen() const {
    return m_port && m_port->IsOpen();
}

bool CLinkWorker::OpenPort() {
    if (IsOpen()) {
        return true;
    }
    m_lastOpenError = ISerialPort::OpenError::None;
    // Refuses names that are too long or point outside the port folders.
    const QString path = DevicePathFor(m_portName);
    if (path.isEmpty()) {
        m_lastOpenError = ISerialPort::OpenError::Other;
        return false;
    }
    // Lock files are named after the path string: open the link's target, so
    // that two names for one device share one lock.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!m_port->Open(canonical.isEmpty() ? path : canonical)) {
        m_lastOpenError = m_port->LastOpenError();
        return false;
    }
    m_state.rxBuffer.clear();
    return true;
}

void CLinkWorker::ClosePort() {
    if (m_port && m_port->IsOpen()) {
        m_port->Close();
    }
    m_portName.clear();
    m_state.rxBuffer.clear();
}

bool CLinkWorker::Target(const QString& name, quint64 epoch) {
    if (name.isEmpty() || epoch == m_deadEpoch) {
        return false;
    }
    if (m_portName != name) {
        ClosePort();
        m_portName = name;
    }
    m_portEpoch = epoch;
    return true;
}

// A failed read or write: close the port and tell the GUI once.
void CLinkWorker::LosePort() {
    const QString name = m_portName;
    m_deadEpoch = m_portEpoch;
    const bool wasOpen = IsOpen();
    ClosePort();
    // Whatever board comes next tells its own drivers.
    std::fill(std::begin(m_state.driverInstalled), std::end(m_state.driverInstalled), false);
    Publish();
    if (wasOpen && onPortLost) {
        onPortLost(name);
    }
}

bool CLinkWorker::Send(const QString& text) {
    if (m_portName.isEmpty() || !OpenPort()) {
        return false;
    }
    QByteArray bytes = text.left(kMaxCommandChars).toLatin1();
    bytes.append('\0');  // the board expects the terminating zero byte as well
    if (!m_port->Write(bytes)) {
        LosePort();
        return false;
    }
    qCDebug(lcSerial).noquote() << QStringLiteral("TX: ") + text;
    return true;
}

void CLinkWorker::Drain(int waitMs) {
    if (!IsOpen()) {
        return;
    }
    char buffer[kChunkBytes];
    int total = 0;
    int wait = waitMs;
    while (total < kDrainMaxBytes) {
        const qint64 n = m_port->Read(buffer, sizeof buffer, wait);
        if (n < 0) {
            LosePort();
            return;
        }
        if (n == 0) {
            break;
        }
        wait = 0;
        total += static_cast<int>(n);
        Parse(buffer, n);
    }
}

void CLinkWorker::Parse(const char* data, qint64 size) {
    m_bytesRead += static_cast<std::uint64_t>(size);
    // A zero byte ends the chunk's text, as on the board's side of the line.
    const char* end = std::find(data, data + size, '\0');
    if (end != data && lcSerial().isDebugEnabled()) {
        qCDebug(lcSerial).noquote()
            << QStringLiteral("RX: ") + QString::fromLatin1(data, static_cast<int>(end - data));
    }
    // Line by line, so that every value is seen with its own arrival.
    const qint64 now = MonotonicNs();
    const char* p = data;
    while (p < end) {
        const char* nl = std::find(p, end, '\n');
        const char* stop = nl == end ? end : nl + 1;
        ParseReceived(std::string_view(p, static_cast<std::size_t>(stop - p)), m_state);
        p = stop;
        for (int k = 1; k < kSensorKindCount; ++k) {
            if (m_state.valueCount[k] != m_seenCount[k]) {
                m_seenCount[k] = m_state.valueCount[k];
                m_valueTimeNs[k] = now;
                const auto kind = static_cast<SensorKind>(k);
                if (m_pendingSamples.size() < kMaxSamples) {
                    m_pendingSamples.push_back({kind, QuantityValue(m_state, kind), now});
                }
            }
        }
    }
}

bool CLinkWorker::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (done()) {
            return true;
        }
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !IsOpen()) {
            return done();
        }
        Drain(static_cast<int>(std::min<qint64>(left, 10)));
    }
}

void CLinkWorker::Publish() {
    QMutexLocker lock(&m_mutex);
    std::string keep;
    keep.swap(m_state.rxBuffer);
    m_snapshot.state = m_state;
    keep.swap(m_state.rxBuffer);
    m_snapshot.portOpen = IsOpen();
    m_snapshot.portName = m_portName;
    std::copy(std::begin(m_valueTimeNs), std::end(m_valueTimeNs), m_snapshot.valueTimeNs);
    m_snapshot.bytesRead = m_bytesRead;
    for (const LinkSample& s : m_pendingSamples) {
        if (m_samples.size() >= kMaxSamples) {
            m_samples.pop_front();  // nobody is taking them: keep the newest
        }
        m_samples.push_back(s);
    }
    m_pendingSamples.clear();
}
