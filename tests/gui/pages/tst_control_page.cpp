// The Control page against the simulated board: value rows kept in step with
// their track bars, rows that follow the reported drivers, on/off and shapes.
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/PumpRig.h"
#include "gui/pages/UpDownButtons.h"
#include "settings/SettingsStore.h"

using namespace ControlPageIds;

// Builds a real control page for each test and drives it through its own widgets, either alone on
// stored settings, with just a gate for output ownership, or wired to a rig whose simulated board
// is connected. In the wired tests a moved slider waits in the page until RunUpdateLoop sends it,
// while on/off and shape clicks go out at once. Flush then returns the command texts that arrived
// since the last clearing, so each comparison covers exactly one step. The settings store is
// shared by the whole process: init empties it before each run, and a test that needs stored
// values saves them before it creates the page. PumpSettings is declared as a metatype here so
// that it can travel through a data column.
Q_DECLARE_METATYPE(PumpSettings)

namespace {

// Channels count from zero in the code and from one in the board's texts, so index 4 is sent as
// P5. Its frequency and shape belong to group 1, seen as F1 and CS1.
constexpr int kCh5 = 4;

// The page's constructor loads the stored settings, so anything a test wants loaded must be saved
// before this call. InitDialog has to run before a control is looked up by its id.
std::unique_ptr<CControlPage> MakePage() {
    auto page = std::make_unique<CControlPage>();
    page->InitDialog();
    return page;
}

QString Text(const CControlPage& page, int editId) {
    return page.Item<QLineEdit>(editId)->text();
}

// The three controls that display one value, kept together so a row can be checked or listed as a
// unit.
struct RowIds {
    int track;
    int edit;
    int upDown;
};

// The index is a frequency group, not a channel: group 0 serves CH1 to CH4 together, group 1
// serves CH5 and group 2 serves CH6.
RowIds FrequencyRow(int g) {
    return {kFrequencyTrackBar[g], kFrequencyEdit[g], kFrequencyUpDown[g]};
}
// Here the index is the zero-based channel, 0 to 5, because every channel has an amplitude of its
// own.
RowIds AmplitudeRow(int c) {
    return {kAmplitudeTrackBar[c], kAmplitudeEdit[c], kAmplitudeUpDown[c]};
}

// Every control whose enabled state the page manages.
QList<int> ManagedIds() {
    // enabledControls walks this list, so a control left out of it goes unchecked there. Add new
    // managed controls here as well as to the per-channel lists below.
    QList<int> ids;
    for (int g = 0; g < 3; ++g) {
        ids << kFrequencyTrackBar[g] << kFrequencyEdit[g] << kFrequencyUpDown[g];
    }
    for (int c = 0; c < 6; ++c) {
        ids << kAmplitudeTrackBar[c] << kAmplitudeEdit[c] << kAmplitudeUpDown[c] << kOnOffButton[c];
    }
    // Shapes are walked by table rather than by channel, since one set of buttons serves a whole
    // group.
    for (const auto& group : kShapeButton) {
        for (int id : group)
            ids << id;
    }
    return ids;
}

// Each call returns a new list, which lets callers append to the result with << without changing a
// list used elsewhere.
QList<int> RowOf(RowIds row) {
    return {row.track, row.edit, row.upDown};
}
// The frequency row and the shape buttons appear once for all four channels, while the amplitude
// row and the on/off button repeat per channel.
QList<int> Ch1To4Ids() {
    QList<int> ids = RowOf(FrequencyRow(0));
    for (int c = 0; c < 4; ++c)
        ids << RowOf(AmplitudeRow(c)) << kOnOffButton[c];
    for (int id : kShapeButton[0])
        ids << id;
    return ids;
}
QList<int> Ch5Ids() {
    return RowOf(FrequencyRow(1)) << RowOf(AmplitudeRow(kCh5)) << kOnOffButton[kCh5];
}
// Kept apart from Ch5Ids because a kv-Salva unlocks the CH5 rows but not the shape buttons.
QList<int> Ch5ShapeIds() {
    return {kShapeButton[1][0], kShapeButton[1][1], kShapeButton[1][2], kShapeButton[1][3]};
}
// No shape buttons are listed for CH6, so no expected list in these tests ties one to it.
QList<int> Ch6Ids() {
    return RowOf(FrequencyRow(2)) << RowOf(AmplitudeRow(5)) << kOnOffButton[5];
}

}  // namespace

// Both temporary folders are members, so they last for the whole run and are removed with the test
// object.
class TestControlPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;

private slots:
    // QtTest runs this before the first init, so the store that init clears is the one in the
    // temporary folders and not that of the person running the tests.
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        // Only the debug level of this category is silenced; its warnings still show up in the
        // test output.
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }
    // Runs before every data row too, not just before every test function. Without it, the values
    // a page saves in its destructor would be loaded by the page of the next row.
    void init() { ClearStoredSettings(); }

    // Track bar, edit box and up-down show one number; the track bar's range wins.
    void rowsFollowTheReportedDriver_data() {
        // Each row below streams its cells in the order and with the types of these columns.
        QTest::addColumn<PumpSettings>("stored");
        QTest::addColumn<QList<int>>("drivers");
        QTest::addColumn<int>("ch5FrequencyMin");
        QTest::addColumn<int>("ch5AmplitudeMax");
        QTest::addColumn<int>("ch5Frequency");
        QTest::addColumn<int>("ch5Amplitude");
        QTest::addColumn<int>("group0Frequency");

        PumpSettings s;
        // Every stored value is picked to collide with some range: 900 lies above 800, 20 lies
        // below the kv-Altis minimum of 50 but above the kv-Salva minimum of 8, and 200 fits the
        // kv-Altis maximum of 250 but not the kv-Salva maximum of 150.
        s.frequency[0] = 900;
        s.frequency[1] = 20;
        s.amplitude[kCh5] = 200;
        // With no driver reported the CH5 rows have the same ranges as with a kv-Altis, so 20 ends
        // as 50 and 200 stays.
        QTest::newRow("prepared, nothing reported")
            << s << QList<int>{} << 50 << 250 << 50 << 200 << 800;
        QTest::newRow("kv-Altis") << s << QList<int>{1, 2} << 50 << 250 << 50 << 200 << 800;
        // The stored 20 became 50 in the row above; here it has to come through as 20, because the
        // kv-Salva range starts at 8. The amplitude is cut from 200 to 150.
        QTest::newRow("kv-Salva at start keeps a low frequency, lowers the amplitude")
            << s << QList<int>{1, 3} << 8 << 150 << 20 << 150 << 800;
        // Values exactly on the lower ends, 8 and 1, must pass unchanged, which shows that the
        // ends belong to the range.
        PumpSettings lowest = s;
        lowest.frequency[1] = 8;
        lowest.amplitude[kCh5] = 1;
        QTest::newRow("kv-Salva, range ends")
            << lowest << QList<int>{3} << 8 << 150 << 8 << 1 << 800;
        // The second report applies to what the first one left: 20 is raised to 50, while the
        // amplitude stays at 150. Widening the maximum to 250 does not bring the stored 200 back.
        QTest::newRow("kv-Altis after kv-Salva raises the frequency")
            << s << QList<int>{3, 2} << 50 << 250 << 50 << 150 << 800;
    }
    void rowsFollowTheReportedDriver() {
        QFETCH(PumpSettings, stored);
        QFETCH(QList<int>, drivers);
        QFETCH(int, ch5FrequencyMin);
        QFETCH(int, ch5AmplitudeMax);
        QFETCH(int, ch5Frequency);
        QFETCH(int, ch5Amplitude);
        QFETCH(int, group0Frequency);

        ::SavePumpSettings(stored);
        // Created after the save, since the values are read during construction.
        auto page = MakePage();
        for (int driver : drivers)
            page->OnDriverInstalled(driver);
        page->grab();  // the first paint, as when the window appears

        // A failed QCOMPARE returns from this lambda only, so the remaining rows are still checked
        // and the test is still marked as failed.
        auto checkRow = [&](RowIds ids, int value, int minimum, int maximum) {
            const auto* track = page->Item<QSlider>(ids.track);
            const auto* upDown = page->Item<CUpDownButtons>(ids.upDown);
            QCOMPARE(track->minimum(), minimum);
            QCOMPARE(track->maximum(), maximum);
            QCOMPARE(upDown->Minimum(), minimum);
            QCOMPARE(upDown->Maximum(), maximum);
            QCOMPARE(track->value(), value);
            QCOMPARE(Text(*page, ids.edit), QString::number(value));
        };
        checkRow(FrequencyRow(1), ch5Frequency, ch5FrequencyMin, 800);
        checkRow(AmplitudeRow(kCh5), ch5Amplitude, 1, ch5AmplitudeMax);
        checkRow(FrequencyRow(0), group0Frequency, 50, 800);
        // Driver 4 appears in none of the data rows, so CH6 must keep its initial ranges and the
        // default values 100 and 250, whatever is reported for CH5.
        checkRow(FrequencyRow(2), 100, 1, 200);
        checkRow(AmplitudeRow(5), 250, 80, 250);
        // The getters have to agree with the controls, so the clamped number is the page's value
        // and not just what is displayed.
        QCOMPARE(page->Frequency(1), ch5Frequency);
        QCOMPARE(page->Amplitude(kCh5), ch5Amplitude);
        QCOMPARE(page->Frequency(0), group0Frequency);
    }

    // Which controls are usable after the reported drivers and the owners'
    // changes; the result depends on the state, never on the order.
    void enabledControls_data() {
        // The last column is a complete list: a managed control missing from it must be disabled,
        // not merely left open.
        QTest::addColumn<QList<int>>("drivers");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QList<int>>("enabled");

        // Together these three drivers cover all six channels: 1 serves CH1 to CH4, 2 serves CH5
        // and 4 serves CH6.
        const QList<int> all = {1, 2, 4};
        const QList<int> everything = Ch1To4Ids() << Ch5Ids() << Ch5ShapeIds() << Ch6Ids();
        // For cases that lock only a few controls, the expectation is written as everything minus
        // those.
        auto without = [&everything](const QList<int>& ids) {
            QList<int> rest = everything;
            for (int id : ids)
                rest.removeAll(id);
            return rest;
        };
        QTest::newRow("prepared") << QList<int>{} << "" << QList<int>{};
        QTest::newRow("kv-Altis4") << QList<int>{1} << "" << Ch1To4Ids();
        QTest::newRow("kv-Altis") << QList<int>{2} << "" << (Ch5Ids() << Ch5ShapeIds());
        QTest::newRow("kv-Salva, no shapes") << QList<int>{3} << "" << Ch5Ids();
        QTest::newRow("kv-Altis after kv-Salva has shapes")
            << QList<int>{3, 2} << "" << (Ch5Ids() << Ch5ShapeIds());
        QTest::newRow("kv-Tovan") << QList<int>{4} << "" << Ch6Ids();
        QTest::newRow("driver 5 does nothing") << QList<int>{5} << "" << QList<int>{};
        QTest::newRow("driver 0 locks every row") << QList<int>{1, 2, 4, 0} << "" << QList<int>{};
        QTest::newRow("DisableAllChannels locks every row")
            << all << "DisableAllChannels" << QList<int>{};
        // Driver 0 wipes the earlier reports, so the 4 after it brings back CH6 alone and not the
        // channels of drivers 1 and 2.
        QTest::newRow("drivers reported again") << QList<int>{1, 2, 4, 0, 4} << "" << Ch6Ids();
        // CH5 is alone in its group, so its frequency and shapes are locked along with its
        // amplitude and button.
        QTest::newRow("regulation on CH5 locks its rows")
            << all << "take CH5 regulation" << (Ch1To4Ids() << Ch6Ids());
        QTest::newRow("regulation moved to CH6")
            << all << "take CH5 regulation,release CH5 regulation,take CH6 regulation"
            << (Ch1To4Ids() << Ch5Ids() << Ch5ShapeIds());
        // A release counts only from the source that holds the output. The timer does not hold CH5
        // here, so the regulation's lock stays.
        QTest::newRow("release by another owner changes nothing")
            << all << "take CH5 regulation,release CH5 timer" << (Ch1To4Ids() << Ch6Ids());
        // A timer only switches the channel, so amplitude, frequency and shape remain open to the
        // user.
        QTest::newRow("schedule on CH1 locks only its button")
            << all << "take CH1 timer" << without({kOnOffButton[0]});
        // Frequency and shape are shared by CH1 to CH4, so a protocol on one of them locks these
        // for all four. The amplitudes and buttons of CH1, CH3 and CH4 stay usable.
        QTest::newRow("protocol on CH2 locks its group's frequency and shapes")
            << all << "take CH2 protocol"
            << without(RowOf(FrequencyRow(0))
                       << RowOf(AmplitudeRow(1)) << kOnOffButton[1] << kShapeButton[0][0]
                       << kShapeButton[0][1] << kShapeButton[0][2] << kShapeButton[0][3]);
        QTest::newRow("owners kept while the board is gone, locked all the same")
            << all << "take CH1 timer,DisableAllChannels" << QList<int>{};
    }
    void enabledControls() {
        QFETCH(QList<int>, drivers);
        QFETCH(QString, operation);
        QFETCH(QList<int>, enabled);

        // The owners are the gate's; no board is needed for them.
        CPumpRig rig;
        // Declared after the rig, so it is destroyed first and does not outlive the gate it is
        // given. The connected tests below keep the same order for the link and the gate.
        auto page = MakePage();
        page->SetCommandGate(&rig.gate);
        for (int driver : drivers)
            page->OnDriverInstalled(driver);
        // A word missing from this table would give a default CommandSource without any message,
        // so a new source used in the data needs an entry here.
        const QHash<QString, CommandSource> sources = {{"timer", CommandSource::Timer},
                                                       {"regulation", CommandSource::Regulation},
                                                       {"protocol", CommandSource::Protocol}};
        // Steps are separated by commas and their words by spaces. An empty operation yields no
        // step at all, which leaves just the driver reports to be checked.
        for (const QString& op : operation.split(u',', Qt::SkipEmptyParts)) {
            const QStringList words = op.split(u' ');
            if (op == "DisableAllChannels") {
                page->DisableAllChannels();
            } else if (words.size() == 3) {
                // The "CH" is cut off and one is subtracted: "CH5" gives "5" and then index 4.
                // Take and release are told to the gate alone, so the page has to learn of the new
                // owner from it.
                const Output output = OutputOwners::ChannelOutput(words[1].mid(2).toInt() - 1);
                if (words[0] == "take")
                    QVERIFY(rig.gate.TakeOutput(output, sources.value(words[2])));
                else
                    rig.gate.ReleaseOutput(output, sources.value(words[2]));
            }
        }
        // Comparing with contains checks both directions, a control that should be open and one
        // that should be locked, and the message names the id that differs.
        for (int id : ManagedIds()) {
            QVERIFY2(page->GetDlgItem(id)->isEnabled() == enabled.contains(id),
                     qPrintable(QStringLiteral("control %1").arg(id)));
        }
    }

    // Lowered limits narrow the rows (and bring their values down); raised
    // again, the drivers' ranges come back.
    void limitsNarrowTheRows() {
        PumpSettings stored;
        // All three stored values lie above the limits set further down, so each of them has to be
        // brought down.
        stored.amplitude[0] = 200;
        stored.amplitude[kCh5] = 140;
        stored.frequency[0] = 700;
        ::SavePumpSettings(stored);
        auto page = MakePage();
        page->OnDriverInstalled(kDriverAltis4);
        page->OnDriverInstalled(kDriverSalva);
        SafetyLimits limits;
        limits.maxAmplitude[0] = 120;
        // Below the kv-Salva maximum of 150, so the limit decides: the smaller of the two is the
        // row's maximum, here 100.
        limits.maxAmplitude[kCh5] = 100;
        limits.maxFrequency[2] = 300;  // CH3 holds the CH1-CH4 group down
        page->SetSafetyLimits(limits);
        auto track = [&page](int id) { return page->Item<QSlider>(id); };
        QCOMPARE(track(kAmplitudeTrackBar[0])->maximum(), 120);
        QCOMPARE(page->Amplitude(0), 120);
        QCOMPARE(Text(*page, kAmplitudeEdit[0]), QStringLiteral("120"));
        QCOMPARE(page->Item<CUpDownButtons>(kAmplitudeUpDown[0])->Maximum(), 120);
        QCOMPARE(track(kAmplitudeTrackBar[kCh5])->maximum(), 100);
        QCOMPARE(page->Amplitude(kCh5), 100);
        QCOMPARE(track(kFrequencyTrackBar[0])->maximum(), 300);
        QCOMPARE(page->Frequency(0), 300);
        // CH2 has no lowered limit, so its amplitude keeps the driver's 250 even though it shares
        // the frequency group that was held down.
        QCOMPARE(track(kAmplitudeTrackBar[1])->maximum(), 250);
        // A limit below the driver's lowest value leaves the row at that value.
        limits.maxAmplitude[5] = 10;
        page->OnDriverInstalled(kDriverTovan);
        page->SetSafetyLimits(limits);
        QCOMPARE(track(kAmplitudeTrackBar[5])->maximum(), 80);

        // Default limits do not narrow these rows. CH5 returns to 150 and not to 250, so the page
        // must still know which driver was reported.
        page->SetSafetyLimits(SafetyLimits());
        QCOMPARE(track(kAmplitudeTrackBar[0])->maximum(), 250);
        QCOMPARE(track(kAmplitudeTrackBar[kCh5])->maximum(), 150);
        QCOMPARE(track(kFrequencyTrackBar[0])->maximum(), 800);
        QCOMPARE(page->Amplitude(0), 120);  // raising a limit raises no value
    }

    void upDownStepsTheRow() {
        auto page = MakePage();
        page->OnDriverInstalled(kDriverAltis4);
        auto* upDown = page->Item<CUpDownButtons>(kAmplitudeUpDown[1]);
        auto* track = page->Item<QSlider>(kAmplitudeTrackBar[1]);

        // The row starts at the default 250, which is also its maximum, so this step must change
        // nothing.
        upDown->UpButton()->click();
        QCOMPARE(page->Amplitude(1), 250);  // already at the top
        upDown->DownButton()->click();
        upDown->DownButton()->click();
        QCOMPARE(page->Amplitude(1), 248);
        QCOMPARE(track->value(), 248);
        QCOMPARE(Text(*page, kAmplitudeEdit[1]), QStringLiteral("248"));

        // The next step starts where the track bar left the box.
        track->setValue(10);
        QCOMPARE(Text(*page, kAmplitudeEdit[1]), QStringLiteral("10"));
        // The arrow key in the edit box takes the same step as the up button, from 10 to 11.
        QTest::keyClick(page->Item<QLineEdit>(kAmplitudeEdit[1]), Qt::Key_Up);
        QCOMPARE(page->Amplitude(1), 11);
        QCOMPARE(track->value(), 11);

        // A locked row cannot be changed through its up-down either.
        page->DisableAllChannels();
        upDown->UpButton()->click();
        // Qt already ignores a click on a disabled button. Calling StepBy directly shows that the
        // stepping itself refuses while the row is locked.
        upDown->StepBy(1);
        QCOMPARE(page->Amplitude(1), 11);
    }

    // Each row's unit switch flips between volts and µl/min and tells the
    // window which; the row's own value is left as it is.
    void unitSwitchTellsTheChosenUnit() {
        auto page = MakePage();
        page->OnDriverInstalled(kDriverAltis);
        QSignalSpy chosen(page.get(), &CControlPage::flowUnitChosen);
        // Every channel has a switch and starts in volts, also those whose driver was not
        // reported.
        for (int c = 0; c < kChannelCount; ++c) {
            QVERIFY(page->UnitSwitch(c) != nullptr);
            QCOMPARE(page->UnitSwitch(c)->text(), QStringLiteral("V"));
        }
        const int amplitude = page->Amplitude(kCh5);
        page->UnitSwitch(kCh5)->click();
        QVERIFY(page->FlowUnit(kCh5));
        QVERIFY(!page->FlowUnit(0));
        QCOMPARE(page->UnitSwitch(kCh5)->text(), QStringLiteral("µl/min"));
        page->UnitSwitch(kCh5)->click();
        QCOMPARE(page->UnitSwitch(kCh5)->text(), QStringLiteral("V"));
        // Exactly one signal per click. Each carries the zero-based channel and whether the flow
        // unit is now chosen.
        QCOMPARE(chosen.size(), 2);
        QCOMPARE(chosen.at(0), (QVariantList{kCh5, true}));
        QCOMPARE(chosen.at(1), (QVariantList{kCh5, false}));
        QCOMPARE(page->Amplitude(kCh5), amplitude);
    }

    void storedFrequencyAboveRangeIsSentAsItsEnd() {
        PumpSettings stored;
        stored.frequency[0] = 900;
        ::SavePumpSettings(stored);
        CPumpRig rig;
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);

        QCOMPARE(Text(*page, kFrequencyEdit[0]), QStringLiteral("800"));
        rig.RunUpdateLoop(*page);
        // Only group 0 is sent. The other groups stand at their initial 100, which the loop does
        // not send by itself, and amplitudes are held back while their channels are off.
        QCOMPARE(rig.Flush(), QStringList{"F0=800"});
    }

    // Another sender changes what the board runs: All off switches CH5 off,
    // a protocol sets CH5's frequency. The button reads what the board was
    // told, a click acts on that, and the loop never sends the page's old value.
    void pageFollowsOtherSenders() {
        CPumpRig rig;
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);
        page->Item<QSlider>(kFrequencyTrackBar[1])->setValue(102);
        rig.RunUpdateLoop(*page);
        auto* button = page->Item<QPushButton>(kOnOffButton[kCh5]);
        button->click();
        // The loop had already told the frequency, so the click adds only the amplitude.
        QCOMPARE(rig.Flush(), (QStringList{"F1=102", "P5V250"}));

        rig.gate.AllOff(CommandSource::Manual, QStringLiteral("button"));
        QTRY_COMPARE(button->text(), QStringLiteral("off"));
        // Drops whatever All off sent, so the next comparison holds the effect of the click alone.
        rig.Flush();
        button->click();  // meant to switch it on again: it does
        QCOMPARE(button->text(), QStringLiteral("on"));
        QCOMPARE(rig.Flush(), QStringList{"P5V250"});

        QVERIFY(rig.gate.TakeOutput(Output::Ch5, CommandSource::Protocol));
        // The first number after the operation is the group for SetFrequency but the zero-based
        // channel for ChannelOff: group 1 goes out as F1=300, channel 4 as P5OFF.
        QVERIFY(rig.gate.Submit({BoardCommand::Op::SetFrequency, 1, 300}, CommandSource::Protocol)
                    .allowed);
        QVERIFY(
            rig.gate.Submit({BoardCommand::Op::ChannelOff, 4}, CommandSource::Protocol).allowed);
        rig.gate.ReleaseOutput(Output::Ch5, CommandSource::Protocol);
        QTRY_COMPARE(button->text(), QStringLiteral("off"));
        QCOMPARE(rig.Flush(), (QStringList{"F1=300", "P5OFF"}));
        // Each pass calls SendValues directly, so no real seconds go by. Had the page kept its old
        // 102 as unsent, it would show up in the Flush that follows.
        for (int second = 0; second < 3; ++second)
            rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{});
        QCOMPARE(rig.sim.Frequency(1), 300);
        QCOMPARE(page->Frequency(1), 300);  // the row shows what the board runs

        // What the user changes afterwards still goes out, once.
        page->Item<QSlider>(kFrequencyTrackBar[1])->setValue(310);
        rig.RunUpdateLoop(*page);
        // The second pass must find nothing new, since 310 was told in the first.
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{"F1=310"});
    }

    // An edit the loop has not sent yet gives way to a value another sender
    // put on the board meanwhile: the board's is the later word.
    void anUnsentEditGivesWayToTheBoard() {
        CPumpRig rig;
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);
        // Brings page and board into step first, and the Flush after it throws those commands
        // away, so the last comparison sees only what follows the edit.
        rig.RunUpdateLoop(*page);
        rig.Flush();

        page->Item<QSlider>(kFrequencyTrackBar[1])->setValue(102);
        QVERIFY(rig.gate.TakeOutput(Output::Ch5, CommandSource::Protocol));
        QVERIFY(rig.gate.Submit({BoardCommand::Op::SetFrequency, 1, 300}, CommandSource::Protocol)
                    .allowed);
        rig.gate.ReleaseOutput(Output::Ch5, CommandSource::Protocol);
        // Compared without waiting: the page has to take over the 300 by the time Submit and the
        // release have returned.
        QCOMPARE(page->Frequency(1), 300);
        QCOMPARE(Text(*page, kFrequencyEdit[1]), QStringLiteral("300"));
        for (int second = 0; second < 3; ++second)
            rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{"F1=300"});
        QCOMPARE(rig.sim.Frequency(1), 300);
    }

    // The port picked again between two passes of the loop: the new
    // connect knows nothing, so the user's values reach the board again,
    // never one another sender told the board before.
    void aNewConnectGetsTheRowsValues() {
        CPumpRig rig;
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);
        page->Item<QSlider>(kFrequencyTrackBar[1])->setValue(102);
        page->Item<QSlider>(kAmplitudeTrackBar[kCh5])->setValue(140);
        rig.RunUpdateLoop(*page);
        // The amplitude of 140 is not sent yet because CH5 is off. It goes out with the switch-on
        // after the reconnect.
        QCOMPARE(rig.Flush(), QStringList{"F1=102"});
        // A protocol's value shows while that board runs it, and goes with it.
        QVERIFY(rig.gate.TakeOutput(Output::Ch5, CommandSource::Protocol));
        QVERIFY(rig.gate.Submit({BoardCommand::Op::SetFrequency, 1, 300}, CommandSource::Protocol)
                    .allowed);
        rig.gate.ReleaseOutput(Output::Ch5, CommandSource::Protocol);
        QCOMPARE(page->Frequency(1), 300);
        rig.Flush();

        QVERIFY(AwaitFuture(rig.link.Disconnect()));
        // The page keeps the user's entry apart from a value it merely shows for another sender.
        // When the board is gone, the 300 is dropped and the 102 returns.
        QCOMPARE(page->Frequency(1), 102);  // the user's entry again
        rig.link.portName = QStringLiteral("SIM1");
        // The board is still running and rig.Connect would start it again, so only the link's part
        // of the connect is repeated here.
        const QFuture<bool> connected = rig.link.Connect();
        QVERIFY(AwaitFuture(connected) && connected.result());
        // Drops what the connect itself sent, so the comparison below holds only what the page
        // caused.
        rig.sim.ClearReceived();
        rig.AnnounceDrivers(*page);
        rig.RunUpdateLoop(*page);
        page->Item<QPushButton>(kOnOffButton[kCh5])->click();
        // The loop sends 102 as something the new board has not heard. The click then finds the
        // frequency told and adds just the amplitude.
        QCOMPARE(rig.Flush(), (QStringList{"F1=102", "P5V140"}));
        QCOMPARE(page->Frequency(1), 102);
        QCOMPARE(page->Amplitude(kCh5), 140);
    }

    void salvaAmplitudeReachesTheBoard() {
        PumpSettings stored;
        stored.amplitude[kCh5] = 200;
        ::SavePumpSettings(stored);
        CPumpRig rig(QStringLiteral("4ST"));
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);
        // The stored 200 is cut as soon as the kv-Salva is announced, before anything is sent.
        QCOMPARE(page->Amplitude(kCh5), 150);

        // Switched on before the loop handed over the page's value: the link's
        // own amplitude (250) goes out cut to what the kv-Salva takes, so the
        // loop has nothing left to send.
        page->Item<QPushButton>(kOnOffButton[kCh5])->click();
        // CH5's frequency, not told since the connect, goes with the switch-on.
        QCOMPARE(rig.Flush(), (QStringList{"F1=100", "P5V150"}));
        QVERIFY(rig.sim.IsChannelRunning(kCh5));
        QCOMPARE(rig.sim.Amplitude(kCh5), 150);
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{});
        // A lower value from the page still reaches the running channel.
        page->Item<QSlider>(kAmplitudeTrackBar[kCh5])->setValue(120);
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{"P5V120"});
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{});
        // Changed and changed back within one second: nothing to tell.
        page->Item<QSlider>(kAmplitudeTrackBar[kCh5])->setValue(130);
        page->Item<QSlider>(kAmplitudeTrackBar[kCh5])->setValue(120);
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{});
    }

    void altisAfterSalvaSendsTheRaisedFrequency() {
        CPumpRig rig(QStringLiteral("4ST"));
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);
        // Possible only with the kv-Salva, whose range starts at 8; a kv-Altis row would hold the
        // slider at 50.
        page->Item<QSlider>(kFrequencyTrackBar[1])->setValue(20);
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{"F1=20"});

        // Only the page hears of the new driver. Its range raises 20 to 50, and a value changed by
        // the range must go out like one changed by the user.
        page->OnDriverInstalled(kDriverAltis);  // the next board carries a kv-Altis
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{"F1=50"});
    }

    void onOffButtonSwitchesTheChannel_data() {
        QTest::addColumn<int>("channel");
        for (int c = 0; c < kChannelCount; ++c) {
            QTest::addRow("CH%d", c + 1) << c;
        }
    }
    void onOffButtonSwitchesTheChannel() {
        QFETCH(int, channel);
        CPumpRig rig;
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);

        // Gives each channel its own number, 100 to 105, so a command built from another channel's
        // row would not match. All six lie within every driver's range, including CH6, which
        // starts at 80.
        const int amplitude = 100 + channel;
        page->Item<QSlider>(kAmplitudeTrackBar[channel])->setValue(amplitude);
        rig.RunUpdateLoop(*page);
        QCOMPARE(rig.Flush(), QStringList{});  // the channel is off

        auto* button = page->Item<QPushButton>(kOnOffButton[channel]);
        QCOMPARE(button->text(), QStringLiteral("off"));
        button->click();
        QCOMPARE(button->text(), QStringLiteral("on"));
        // The group's frequency, not told since the connect, goes first.
        const int group = channel < 4 ? 0 : channel - 3;
        // For channel 5 the group is 5 - 3 = 2, so the texts are F2=100 and P6V105. Channels 0 to
        // 3 all use F0.
        QCOMPARE(rig.Flush(),
                 (QStringList{QStringLiteral("F%1=100").arg(group),
                              QStringLiteral("P%1V%2").arg(channel + 1).arg(amplitude)}));
        button->click();
        QCOMPARE(button->text(), QStringLiteral("off"));
        QCOMPARE(rig.Flush(), QStringList{QStringLiteral("P%1OFF").arg(channel + 1)});
    }

    void shapeIsSentOnlyWhenClicked() {
        CPumpRig rig;
        QVERIFY(rig.Connect());
        auto page = MakePage();
        page->SetDeviceLink(&rig.link);
        page->SetCommandGate(&rig.gate);
        rig.AnnounceDrivers(*page);

        QVERIFY(page->Item<QRadioButton>(kShapeButton[0][0])->isChecked());
        QVERIFY(page->Item<QRadioButton>(kShapeButton[1][0])->isChecked());
        QCOMPARE(rig.Flush(), QStringList{});

        // Clicking a checked radio button does not toggle it, so the page has to react to the
        // click and not to a change of state.
        page->Item<QRadioButton>(kShapeButton[0][0])->click();  // the checked one
        QCOMPARE(rig.Flush(), QStringList{"CS0=0"});
        page->Item<QRadioButton>(kShapeButton[1][3])->click();
        QCOMPARE(rig.Flush(), QStringList{"CS1=3"});
        // Each shape group is exclusive on its own: the choice in group 1 unchecks shape 0 there
        // and leaves group 0 as it was.
        QVERIFY(!page->Item<QRadioButton>(kShapeButton[1][0])->isChecked());
        QVERIFY(page->Item<QRadioButton>(kShapeButton[0][0])->isChecked());

        // A shape another sender chose is checked here too, and not sent again.
        QVERIFY(rig.gate.TakeOutput(Output::Ch5, CommandSource::Protocol));
        QVERIFY(
            rig.gate.Submit({BoardCommand::Op::SetShape, 1, 2}, CommandSource::Protocol).allowed);
        rig.gate.ReleaseOutput(Output::Ch5, CommandSource::Protocol);
        QVERIFY(page->Item<QRadioButton>(kShapeButton[1][2])->isChecked());
        QVERIFY(!page->Item<QRadioButton>(kShapeButton[1][3])->isChecked());
        // The one command is the protocol's own. A second one would mean that checking the button
        // from code had been taken for a click.
        QCOMPARE(rig.Flush(), QStringList{"CS1=2"});

        // Reconnecting checks shape 0 again without sending it.
        page->OnDriverInstalled(kDriverAltis);
        QVERIFY(page->Item<QRadioButton>(kShapeButton[1][0])->isChecked());
        QCOMPARE(rig.Flush(), QStringList{});
    }

    void shapePicturesDiffer() {
        QList<QImage> pictures;
        for (int shape = 0; shape < 4; ++shape) {
            const QImage image = CControlPage::ShapePicture(shape).toImage();
            QCOMPARE(image.size(), QSize(16, 16));
            // The corner pixel is plain background, so the drawn shape does not reach it.
            QCOMPARE(image.pixelColor(0, 0), QColor(236, 236, 236));
            pictures << image;
        }
        QVERIFY(pictures[0] != pictures[1]);
        // Shapes 1 and 2 share one picture on purpose of this check, so the four shapes have three
        // different pictures.
        QCOMPARE(pictures[1], pictures[2]);
        QVERIFY(pictures[1] != pictures[3]);
    }

    void keysDoNotCloseTheWindow() {
        QDialog window;
        // The window is the parent and deletes the page, so the test does not.
        auto* page = new CControlPage(&window);
        page->InitDialog();
        page->OnDriverInstalled(kDriverAltis4);
        (new QVBoxLayout(&window))->addWidget(page);
        window.show();
        // Visibility is what the test checks, so the window must really be on screen before the
        // keys are sent.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* track = page->Item<QSlider>(kFrequencyTrackBar[0]);
        track->setFocus();
        QTest::keyClick(track, Qt::Key_Escape);
        QTest::keyClick(track, Qt::Key_Return);
        QVERIFY(window.isVisible());
        // QDialog reports 0 for a rejected dialog as well, so this line detects only an accept by
        // Return. A close by Escape is caught by the visibility check above.
        QCOMPARE(window.result(), 0);
        QCOMPARE(page->Frequency(0), 100);
    }

    void valuesSurviveARestart() {
        {
            // The inner block ends the first page's life before the second one is created;
            // otherwise nothing would have been saved yet.
            auto page = MakePage();
            page->OnDriverInstalled(kDriverAltis4);
            page->OnDriverInstalled(kDriverAltis);
            page->OnDriverInstalled(kDriverTovan);
            page->Item<QSlider>(kFrequencyTrackBar[0])->setValue(321);
            page->Item<QSlider>(kFrequencyTrackBar[2])->setValue(7);
            page->Item<QSlider>(kAmplitudeTrackBar[3])->setValue(42);
            page->Item<QSlider>(kAmplitudeTrackBar[5])->setValue(99);
        }                   // the destructor saves
        CControlPage page;  // the constructor loads
        QCOMPARE(page.Frequency(0), 321);
        // Groups and channels that were not touched come back with their defaults, 100 for a
        // frequency and 250 for an amplitude. The getters work here without InitDialog.
        QCOMPARE(page.Frequency(1), 100);
        QCOMPARE(page.Frequency(2), 7);
        QCOMPARE(page.Amplitude(3), 42);
        QCOMPARE(page.Amplitude(5), 99);
        QCOMPARE(page.Amplitude(0), 250);
    }
};

// Supplies main with an application object that widgets need. The moc output is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestControlPage)
#include "tst_control_page.moc"
