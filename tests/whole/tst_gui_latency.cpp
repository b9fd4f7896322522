// The whole program while the board misbehaves on the line: the GUI thread
// never waits for the serial line. A probe timer on the GUI thread records how
// late each of its turns comes while the user keeps working the window. The
// bound is far above the figure's goal (16 ms, measured by the benchmarks) so
// that a loaded machine does not fail it, and far below what waiting for the
// line on the GUI thread costs (200 ms per unanswered command, up to 250 ms per
// busy read, 5 s for a regulation type). The time the thread stood ready on a
// run queue (other programs had the cores) is not the program's: it is taken
// out, as the kernel counts it for the thread (schedstat).
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <memory>

#include <vector>
#include "support/UserInput.h"

#include <fcntl.h>
#include <unistd.h>

#include "SimBoard.h"
#include "board/DeviceTypes.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/widgets/TabCtrlEx.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"

using namespace MainDlg;

namespace {

constexpr int kProbePeriodMs = 5;
constexpr int kMaxLatenessMs = 150;
constexpr int kRunMs = 3000;

// How late a precise 5 ms timer on the GUI thread fires, turn by turn, less
// the time the thread waited for a core. Made on the GUI thread.
class CLatencyProbe {
public:
    CLatencyProbe() : m_schedstat(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kProbePeriodMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 queued = RunQueueNs();
            const qint64 late = now - m_last - kProbePeriodMs * 1000000LL;
            m_rawMaxNs = std::max(m_rawMaxNs, late);
            const qint64 own = std::max<qint64>(0, late - (queued - m_lastQueued));
            if (m_lateNs.empty() || own > *std::max_element(m_lateNs.begin(), m_lateNs.end()))
                m_worstAtMs = m_last / 1000000;
            m_lateNs.push_back(own);
            m_last = now;
            m_lastQueued = queued;
        });
    }
    ~CLatencyProbe() {
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }
    CLatencyProbe(const CLatencyProbe&) = delete;
    CLatencyProbe& operator=(const CLatencyProbe&) = delete;

    bool CanSeeRunQueue() const { return m_schedstat >= 0; }
    void Start() {
        m_lateNs.clear();
        m_rawMaxNs = 0;
        m_clock.start();
        m_last = 0;
        m_lastQueued = RunQueueNs();
        m_timer.start();
    }
    double RawMaxMs() const { return m_rawMaxNs / 1e6; }
    void Stop() { m_timer.stop(); }
    double MaxMs() const {
        return m_lateNs.empty() ? 0.0 : *std::max_element(m_lateNs.begin(), m_lateNs.end()) / 1e6;
    }
    double PercentileMs(double p) const {
        if (m_lateNs.empty())
            return 0.0;
        std::vector<qint64> sorted = m_lateNs;
        std::sort(sorted.begin(), sorted.end());
        const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
        return sorted[at] / 1e6;
    }
    std::size_t Turns() const { return m_lateNs.size(); }
    qint64 WorstAtMs() const { return m_worstAtMs; }  // when the longest wait began

private:
    // Second field of schedstat: nanoseconds spent runnable but not running.
    qint64 RunQueueNs() const {
        char text[96] = {};
        if (m_schedstat < 0 || ::pread(m_schedstat, text, sizeof text - 1, 0) <= 0)
            return 0;
        return QByteArray(text).simplified().split(' ').value(1).toLongLong();
    }

    int m_schedstat = -1;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastQueued = 0;
    qint64 m_rawMaxNs = 0;
    std::vector<qint64> m_lateNs;
    qint64 m_worstAtMs = 0;
};

enum class Case { Streaming, Unanswered, SilentAtConnect, Flood };

}  // namespace

Q_DECLARE_METATYPE(Case)

class TestGuiLatency : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

    QComboBox* PortList() const { return m_dlg->Item<QComboBox>(IDC_PORT); }
    QComboBox* Slot(int slot) const { return m_dlg->Item<QComboBox>(kSlotKindIds[slot - 1]); }

    // Runs the event loop for kRunMs while the user's actions come at their times.
    void Measure(CLatencyProbe& probe,
                 const std::vector<std::pair<int, std::function<void()>>>& actions) {
        for (const auto& [atMs, action] : actions)
            QTimer::singleShot(atMs, m_dlg.get(), action);
        // A plain event loop: QTest::qWait sleeps between its turns.
        QEventLoop loop;
        QTimer::singleShot(kRunMs, &loop, &QEventLoop::quit);
        probe.Start();
        loop.exec();
        probe.Stop();
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }
    void init() { m_prompts = std::make_unique<CFakePrompts>(); }
    void cleanup() {
        if (m_dlg)
            m_dlg->OnClose();
        m_dlg.reset();
        m_sim.reset();
        m_prompts.reset();
    }

    void guiThreadNeverWaitsForTheLine_data() {
        QTest::addColumn<Case>("kind");
        // Until the simulated board paces its bytes at the line rate, the 10 ms
        // stream comes in bursts at pty speed.
        QTest::newRow("seven streams every 10 ms") << Case::Streaming;
        QTest::newRow("acknowledged commands unanswered") << Case::Unanswered;
        QTest::newRow("silent board at Connect") << Case::SilentAtConnect;
        QTest::newRow("flood without line ends") << Case::Flood;
    }
    void guiThreadNeverWaitsForTheLine() {
        QFETCH(Case, kind);
        SimOptions options;
        options.streamPeriodMs = 10;
        options.silent = kind == Case::Unanswered || kind == Case::SilentAtConnect;
        options.flood = kind == Case::Flood;
        m_sim = std::make_unique<CSimBoard>(options);
        QVERIFY(m_sim->Start());
        SaveMainSettings(kind == Case::Streaming ? QStringLiteral("SIM1") : QString(), false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        m_dlg->TabCtrl()->SetCurrentIndex(2);  // the Graph page, the busiest one
        CDeviceLink& link = m_dlg->Link();

        std::vector<std::pair<int, std::function<void()>>> actions;
        switch (kind) {
            case Case::Streaming:
                QTRY_VERIFY_WITH_TIMEOUT(link.IsConnected(), 5000);
                for (int slot = 1; slot <= 4; ++slot)
                    PickEntry(Slot(slot), slot);
                for (SensorKind other :
                     {SensorKind::Analog2, SensorKind::Analog3, SensorKind::GasFlow})
                    link.StreamOn(other);
                actions = {{1000, [this] { PickEntry(Slot(1), 7); }},
                           {2000, [this] { PickEntry(Slot(1), 1); }}};
                break;
            case Case::Unanswered:
                // A board that once answered on this port and now says nothing.
                link.portName = QStringLiteral("SIM1");
                for (int i = 0; i < 3; ++i) {
                    actions.push_back(
                        {200 + 600 * i, [this, i] { PickEntry(Slot(i + 1), i + 1); }});
                }
                // The user picks the port again: Disconnect, then Connect to a silent board.
                actions.push_back({2200, [this] {
                                       PickEntry(PortList(),
                                                 PortList()->findText(QStringLiteral("SIM1")));
                                   }});
                break;
            case Case::SilentAtConnect: {
                const int index = PortList()->findText(QStringLiteral("SIM1"));
                QVERIFY(index > 0);
                for (int at : {200, 1200, 2200})
                    actions.push_back({at, [this, index] { PickEntry(PortList(), index); }});
                break;
            }
            case Case::Flood:
                link.portName = QStringLiteral("SIM1");
                QTRY_VERIFY_WITH_TIMEOUT(link.IsPortOpen(), 5000);
                actions = {{500, [this] { PickEntry(Slot(1), 2); }},
                           {1500, [this] { PickEntry(Slot(2), 4); }}};
                break;
        }

        CLatencyProbe probe;
        QVERIFY(probe.CanSeeRunQueue());
        const std::uint64_t bytesBefore = link.Snapshot().bytesRead;
        Measure(probe, actions);
        qInfo(
            "%u probe turns, own lateness p50 %.1f ms, p99 %.1f ms, max %.1f ms from %lld ms "
            "on; with waits for a core max %.1f ms",
            static_cast<unsigned>(probe.Turns()), probe.PercentileMs(0.5), probe.PercentileMs(0.99),
            probe.MaxMs(), probe.WorstAtMs(), probe.RawMaxMs());

        // The probe really ran, and the board really did what the case says.
        QVERIFY(probe.Turns() > kRunMs / kProbePeriodMs / 4);
        switch (kind) {
            case Case::Streaming:
                QVERIFY(link.IsConnected());
                QVERIFY(link.Snapshot().bytesRead - bytesBefore > 10000);
                QVERIFY(m_prompts->boxes.isEmpty());
                break;
            case Case::Unanswered:
                QVERIFY(m_sim->Received().contains(QStringLiteral("DCON")));
                QVERIFY(m_sim->Received().contains(QStringLiteral("POFF")));
                QVERIFY(m_sim->Received().contains(QStringLiteral("V")));
                // One "not responsive" per kind, then "not responding".
                QCOMPARE(m_prompts->boxes.size(), 4);
                break;
            case Case::SilentAtConnect:
                QCOMPARE(m_sim->Received().count(QStringLiteral("V")), 3);
                QCOMPARE(m_prompts->boxes.size(), 3);
                break;
            case Case::Flood:
                QVERIFY(link.Snapshot().bytesRead - bytesBefore > 10000);
                break;
        }
        QVERIFY2(probe.MaxMs() < kMaxLatenessMs,
                 qPrintable(QStringLiteral("the GUI thread was held up %1 ms").arg(probe.MaxMs())));
    }
};

QTEST_MAIN(TestGuiLatency)
#include "tst_gui_latency.moc"
