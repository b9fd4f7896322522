// The whole process's memory under a board that floods without line ends: in
// every state of the window (the start-up box up, connected, a box up while
// connected) what the port delivers is read and dropped or never read, so the
// resident memory stays flat. The bound is generous; the figure itself (below
// 1 MB over a minute) is the benchmarks'.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "support/UserInput.h"

#include "SimBoard.h"
#include "board/DeviceTypes.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"

using namespace MainDlg;

namespace {

// After the warm-up, this many seconds of flood may add at most kMaxGrowthKb.
constexpr int kWarmUpMs = 2000;
constexpr int kRunMs = 6000;
constexpr long kMaxGrowthKb = 8 * 1024;

long ResidentKb() {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Growth of the resident memory over kRunMs after kWarmUpMs, sampled every
// 100 ms while the event loop runs (as under a box).
long GrowthKb() {
    QTest::qWait(kWarmUpMs);
    const long base = ResidentKb();
    long highest = base;
    for (int waited = 0; waited < kRunMs; waited += 100) {
        QTest::qWait(100);
        highest = std::max(highest, ResidentKb());
    }
    return highest - base;
}

enum class State { StartupBox, Connected, BoxWhileConnected };

}  // namespace

Q_DECLARE_METATYPE(State)

class TestProcessMemory : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CSimBoard> m_sim;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
        QVERIFY(ResidentKb() > 0);
    }
    void init() { m_prompts = std::make_unique<CFakePrompts>(); }
    void cleanup() {
        if (m_dlg)
            m_dlg->OnClose();
        m_dlg.reset();
        m_sim.reset();
        m_prompts.reset();
    }

    void floodLeavesMemoryFlat_data() {
        QTest::addColumn<State>("state");
        QTest::newRow("start-up box up") << State::StartupBox;
        QTest::newRow("connected") << State::Connected;
        QTest::newRow("box up while connected") << State::BoxWhileConnected;
    }
    void floodLeavesMemoryFlat() {
        QFETCH(State, state);
        SimOptions options;
        options.flood = true;        // and answers nothing
        options.floodRate = 200000;  // as fast as a native-USB board sends
        m_sim = std::make_unique<CSimBoard>(options);
        QVERIFY(m_sim->Start());

        long growth = -1;
        bool portOpenUnderBox = true;
        std::uint64_t bytesUnderBox = 0;
        m_prompts->whileUp = [&] {
            const std::uint64_t before = m_dlg->Link().Snapshot().bytesRead;
            growth = GrowthKb();
            portOpenUnderBox = m_dlg->Link().IsPortOpen();
            bytesUnderBox = m_dlg->Link().Snapshot().bytesRead - before;
        };

        switch (state) {
            case State::StartupBox:
                // The remembered port floods instead of naming itself: "not responding".
                SaveMainSettings(QStringLiteral("SIM1"), false);
                m_dlg = std::make_unique<CPulsaverdeDlg>();
                m_dlg->show();
                QTRY_COMPARE_WITH_TIMEOUT(m_prompts->boxes.size(), 1, 5000);
                QVERIFY(m_prompts->boxes.first().text.contains(QStringLiteral("not responding")));
                // The box was up with the port closed behind it, and it stayed closed.
                QVERIFY(!portOpenUnderBox);
                QCOMPARE(bytesUnderBox, std::uint64_t{0});
                break;
            case State::Connected: {
                SaveMainSettings(QString(), false);
                m_dlg = std::make_unique<CPulsaverdeDlg>();
                m_dlg->show();
                // A port the panel holds and polls, as after a connection.
                CDeviceLink& link = m_dlg->Link();
                link.portName = QStringLiteral("SIM1");
                QTRY_VERIFY_WITH_TIMEOUT(link.IsPortOpen(), 5000);
                const std::uint64_t before = link.Snapshot().bytesRead;
                growth = GrowthKb();
                QVERIFY(link.IsPortOpen());
                QVERIFY2(link.Snapshot().bytesRead - before > 100000,
                         "the flood did not reach the link");
                QVERIFY(m_prompts->boxes.isEmpty());
                break;
            }
            case State::BoxWhileConnected: {
                SaveMainSettings(QString(), false);
                m_dlg = std::make_unique<CPulsaverdeDlg>();
                m_dlg->show();
                CDeviceLink& link = m_dlg->Link();
                link.portName = QStringLiteral("SIM1");
                QTRY_VERIFY_WITH_TIMEOUT(link.IsPortOpen(), 5000);
                // The flow sensor does not answer under the flood: "not responsive".
                PickEntry(m_dlg->Item<QComboBox>(kSlotKindIds[0]),
                          static_cast<int>(SensorKind::LiquidFlow));
                QTRY_COMPARE_WITH_TIMEOUT(m_prompts->boxes.size(), 1, 5000);
                QCOMPARE(m_prompts->boxes.first().text,
                         QStringLiteral("Flowsensor not responsive."));
                // The port stayed open and was read all the time the box was up.
                QVERIFY(portOpenUnderBox);
                QVERIFY2(bytesUnderBox > 100000, "the flood did not reach the link");
                break;
            }
        }
        qInfo("resident memory grew %ld kB over %d s", growth, kRunMs / 1000);
        QVERIFY(growth >= 0);
        QVERIFY2(growth < kMaxGrowthKb, qPrintable(QStringLiteral("grew %1 kB").arg(growth)));
    }
};

QTEST_MAIN(TestProcessMemory)
#include "tst_process_memory.moc"
