// The Protocol page: editing the step list with the check's findings on the
// steps, load and save, and the run display on a virtual clock.
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "gui/pages/ProtocolPage.h"
#include "gui/pages/ProtocolPageIds.h"
#include "protocol/ProtocolFakes.h"
#include "protocol/ProtocolFile.h"
#include "support/FakePrompts.h"

using namespace std::chrono_literals;

using namespace ProtocolPageIds;

namespace {

Protocol Parse(const char* steps) {
    const QByteArray json =
        QByteArrayLiteral(R"({"format": "pulsaverde-protocol", "version": 1, "steps": )") + steps +
        '}';
    const ProtocolFile::LoadResult result = ProtocolFile::Parse(json);
    if (!result.protocol)
        qFatal("fixture does not load: %s", qPrintable(result.error));
    return *result.protocol;
}

struct Rig {
    Rig() {
        page.SetContextProvider([] { return FullContext(); });
        page.InitDialog();
        page.SetRunner(&runner);
    }
    QString Text(int id) const { return page.Item<QLabel>(id)->text(); }
    void Click(int id) { page.Item<QPushButton>(id)->click(); }
    QString Serialized() const {
        return QString::fromUtf8(ProtocolFile::Serialize(page.CurrentProtocol()));
    }

    CFakePrompts prompts;
    VirtualClock clock;
    FakeRunnerGate gate{clock};
    FakeReader reader;
    FakePrompt ask;
    ProtocolRunner runner{gate, clock, &reader, &ask};
    CProtocolPage page;
};

}  // namespace

class ProtocolPageTest : public QObject {
    Q_OBJECT
private slots:
    void addMoveRemoveSteps();
    void editValuesInPlace();
    void findingsShownOnSteps();
    void cellsShowTheirWholeText();
    void saveAndLoad();
    void runDisplay();
    void askBoxAnswers();
    void ownRunnerOnTheSteadyClock();
    void runStartedElsewhereShowsAndGivesBackTheEdit();
};

void ProtocolPageTest::addMoveRemoveSteps() {
    Rig rig;
    auto* type = rig.page.Item<QComboBox>(kAddType);
    type->setCurrentText(QStringLiteral("wait"));
    rig.Click(kAdd);
    type->setCurrentText(QStringLiteral("repeat"));
    rig.Click(kAdd);  // after the wait, with one wait inside
    type->setCurrentText(QStringLiteral("note"));
    rig.Click(kAdd);  // the repeat is selected: goes inside it, at the end
    QCOMPARE(rig.page.SelectedPath(), (StepPath{1, 1}));
    const Protocol& p = rig.page.CurrentProtocol();
    QCOMPARE(p.steps.size(), std::size_t(2));
    QCOMPARE(p.steps[1].steps.size(), std::size_t(2));
    QCOMPARE(p.steps[1].steps[1].type, ProtocolStep::Type::Note);
    QVERIFY(rig.page.ItemAt({1, 1})->text(0).startsWith(QLatin1String("2.2 note")));

    rig.Click(kMoveUp);  // within the repeat
    QCOMPARE(rig.page.SelectedPath(), (StepPath{1, 0}));
    QCOMPARE(p.steps[1].steps[0].type, ProtocolStep::Type::Note);
    rig.Click(kMoveUp);  // already first in its block: stays
    QCOMPARE(rig.page.SelectedPath(), (StepPath{1, 0}));

    rig.page.SelectPath({0});
    rig.Click(kMoveDown);
    QCOMPARE(p.steps[0].type, ProtocolStep::Type::Repeat);
    QCOMPARE(rig.page.SelectedPath(), (StepPath{1}));
    rig.Click(kRemove);
    QCOMPARE(p.steps.size(), std::size_t(1));
    QCOMPARE(rig.page.SelectedPath(), (StepPath{0}));
    QVERIFY(rig.page.Findings().isEmpty());
}

void ProtocolPageTest::editValuesInPlace() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "set", "channel": "CH1", "on": false}])"));
    QTreeWidgetItem* item = rig.page.ItemAt({0});
    QCOMPARE(item->text(1), QStringLiteral("\"channel\": \"CH1\", \"on\": false"));

    item->setText(1, QStringLiteral("\"channel\": \"CH2\", \"frequency\": 300, \"on\": true"));
    const ProtocolStep& step = rig.page.CurrentProtocol().steps[0];
    QCOMPARE(step.channel, 2);
    QCOMPARE(step.frequency, 300);
    QCOMPARE(step.on, true);

    // A bad edit is refused with the step named, and the old values come back.
    const QString before = item->text(1);
    item->setText(1, QStringLiteral("\"channel\": \"CH2\", \"speed\": 3"));
    QTRY_COMPARE(rig.prompts.boxes.size(), 1);
    QVERIFY2(rig.prompts.boxes[0].text.contains(QLatin1String("step 1 (set)")) &&
                 rig.prompts.boxes[0].text.contains(QLatin1String("speed")),
             qPrintable(rig.prompts.boxes[0].text));
    QCOMPARE(item->text(1), before);
    QCOMPARE(rig.page.CurrentProtocol().steps[0].frequency, 300);
}

void ProtocolPageTest::findingsShownOnSteps() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([
        {"step": "repeat", "count": 2, "steps": [
            {"step": "set", "channel": "CH1", "frequency": 900},
            {"step": "waitUntil", "quantity": "analog2", "above": 1, "timeout": 5}]}])"));
    QCOMPARE(rig.page.Findings().size(), 2);
    QVERIFY(rig.page.ItemAt({0, 0})->text(2).contains(QLatin1String("900")));
    QVERIFY(rig.page.ItemAt({0, 1})->text(2).contains(QLatin1String("analog2")));
    QVERIFY(rig.page.ItemAt({0})->text(2).isEmpty());
    QVERIFY(rig.Text(kFindings).contains(QLatin1String("2 findings")));
    QVERIFY(!rig.page.GetDlgItem(kStart)->isEnabled());

    // Fixing the value in place clears its finding.
    rig.page.ItemAt({0, 0})->setText(1, QStringLiteral("\"channel\": \"CH1\", \"frequency\": 400"));
    QCOMPARE(rig.page.Findings().size(), 1);
    QVERIFY(rig.page.ItemAt({0, 0})->text(2).isEmpty());
}

// Long values and findings are shown whole, at the page's least size: no
// column is narrower than its widest cell.
void ProtocolPageTest::cellsShowTheirWholeText() {
    Rig rig;
    rig.page.show();
    rig.page.SetProtocol(Parse(R"([
        {"step": "repeat", "count": 2, "steps": [
            {"step": "set", "channel": "CH1", "frequency": 900, "amplitude": 120, "on": true},
            {"step": "waitUntil", "quantity": "analog2", "above": 1, "timeout": 5}]},
        {"step": "note", "text": "a long note that runs well past the column's first width"}])"));
    QCoreApplication::processEvents();
    auto* tree = rig.page.Item<QTreeWidget>(kSteps);
    const QAbstractItemView* steps = tree;  // the widest cell, indentation included
    QVERIFY(!rig.page.ItemAt({0, 0})->text(2).isEmpty());
    for (int column = 0; column < tree->columnCount(); ++column) {
        QVERIFY2(tree->columnWidth(column) >= steps->sizeHintForColumn(column),
                 qPrintable(QStringLiteral("column %1: %2 of %3 pixels")
                                .arg(column)
                                .arg(tree->columnWidth(column))
                                .arg(steps->sizeHintForColumn(column))));
    }
    QCOMPARE(tree->textElideMode(), Qt::ElideNone);
}

void ProtocolPageTest::saveAndLoad() {
    Rig rig;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mine"));
    rig.page.SetFileChooser([&](bool) { return path; });
    rig.page.SetProtocol(Parse(R"([{"step": "wait", "duration": 2.5},
        {"step": "note", "text": "done"}])"));
    const QString saved = rig.Serialized();
    rig.Click(kSave);
    QVERIFY(QFile::exists(path + QStringLiteral(".json")));

    rig.page.SetProtocol(Protocol{});
    rig.page.SetFileChooser([&](bool) { return path + QStringLiteral(".json"); });
    rig.Click(kLoad);
    QCOMPARE(rig.Serialized(), saved);
    QVERIFY(rig.Text(kName).contains(QLatin1String("mine.json")));

    // A newer file is refused and the page keeps what it had.
    QFile newer(dir.filePath(QStringLiteral("newer.json")));
    QVERIFY(newer.open(QIODevice::WriteOnly));
    newer.write(R"({"format": "pulsaverde-protocol", "version": 9, "steps": []})");
    newer.close();
    QVERIFY(!rig.page.LoadFile(newer.fileName()));
    QCOMPARE(rig.prompts.boxes.size(), 1);
    QVERIFY(rig.prompts.boxes[0].text.contains(QLatin1String("version 9")));
    QCOMPARE(rig.Serialized(), saved);
}

void ProtocolPageTest::runDisplay() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([
        {"step": "repeat", "count": 3, "steps": [
            {"step": "set", "channel": "CH2", "on": true},
            {"step": "wait", "duration": 2},
            {"step": "set", "channel": "CH2", "on": false},
            {"step": "wait", "duration": 1}]}])"));
    QVERIFY(rig.page.GetDlgItem(kStart)->isEnabled());
    rig.Click(kStart);
    QVERIFY(rig.runner.IsActive());
    QTreeWidgetItem* wait = rig.page.ItemAt({0, 1});
    QVERIFY(wait->font(0).bold());
    QVERIFY(!rig.page.ItemAt({0, 0})->font(0).bold());
    QVERIFY(!rig.page.GetDlgItem(kAdd)->isEnabled());
    QVERIFY(!rig.page.GetDlgItem(kLoad)->isEnabled());

    rig.clock.AdvanceTo(1000ms);
    rig.page.UpdateRunDisplay();
    QCOMPARE(rig.Text(kElapsed), QStringLiteral("Elapsed 0:00:01"));
    QCOMPARE(rig.Text(kRemaining), QStringLiteral("Remaining 0:00:08"));
    QVERIFY2(rig.Text(kNextStep).contains(QLatin1String("step 1.3 (repeat > set)")),
             qPrintable(rig.Text(kNextStep)));

    rig.Click(kHold);
    QCOMPARE(rig.page.Item<QPushButton>(kHold)->text(), QStringLiteral("Resume"));
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Held"));
    rig.Click(kHold);
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Running"));

    rig.clock.AdvanceTo(2500ms);
    QVERIFY(!wait->font(0).bold());
    QVERIFY(rig.page.ItemAt({0, 3})->font(0).bold());

    rig.Click(kAbort);
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Aborted"));
    QCOMPARE(rig.gate.sent.last().command.op, BoardCommand::Op::AllOff);
    QVERIFY(!rig.page.ItemAt({0, 3})->font(0).bold());
    QVERIFY(rig.page.GetDlgItem(kAdd)->isEnabled());
    QVERIFY(!rig.page.GetDlgItem(kAbort)->isEnabled());
}

void ProtocolPageTest::askBoxAnswers() {
    Rig rig;
    for (bool ok : {true, false}) {
        std::optional<bool> answer;
        rig.page.Ask(QStringLiteral("Sample in place?"), [&](bool a) { answer = a; });
        QMessageBox* box = nullptr;
        for (QMessageBox* b : rig.page.findChildren<QMessageBox*>()) {
            if (b->isVisible())
                box = b;
        }
        QVERIFY(box != nullptr);
        QCOMPARE(box->text(), QStringLiteral("Sample in place?"));
        box->button(ok ? QMessageBox::Ok : QMessageBox::Abort)->click();
        QCOMPARE(answer, ok);
        QTRY_VERIFY(!box->isVisible());
    }
    // Taken away unanswered when the run ends.
    bool called = false;
    rig.page.Ask(QStringLiteral("Go?"), [&](bool) { called = true; });
    rig.page.CancelAsk();
    QCoreApplication::processEvents();
    for (QMessageBox* b : rig.page.findChildren<QMessageBox*>())
        QVERIFY(!b->isVisible());
    QVERIFY(!called);
}

void ProtocolPageTest::ownRunnerOnTheSteadyClock() {
    CFakePrompts prompts;
    SteadyClock clock;
    FakeRunnerGate gate(clock);
    CProtocolPage page;
    page.SetContextProvider([] { return FullContext(); });
    page.InitDialog();
    QVERIFY(!page.GetDlgItem(kStart)->isEnabled());  // nothing to run it with yet
    ProtocolRunner* runner = page.UseGate(gate, nullptr);
    QVERIFY(runner != nullptr);
    QSignalSpy finished(runner, &ProtocolRunner::finished);
    page.SetProtocol(Parse(R"([{"step": "set", "channel": "CH3", "on": true},
        {"step": "wait", "duration": 0.05},
        {"step": "set", "channel": "CH3", "on": false}])"));
    QVERIFY(page.GetDlgItem(kStart)->isEnabled());
    page.Item<QPushButton>(kStart)->click();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(gate.Of(BoardCommand::Op::ChannelOff).size(), 1);
    QVERIFY(gate.Of(BoardCommand::Op::ChannelOff)[0].atMs -
                gate.Of(BoardCommand::Op::ChannelOn)[0].atMs >=
            50);
    QVERIFY(prompts.boxes.isEmpty());
}

// A script starts a run on the same runner: the page shows that protocol
// running and cannot start another; the user's own edit is back at the end.
void ProtocolPageTest::runStartedElsewhereShowsAndGivesBackTheEdit() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "note", "text": "mine"}])"));
    Protocol script = Parse(R"([{"step": "set", "channel": "CH2", "on": true},
        {"step": "wait", "duration": 2},
        {"step": "set", "channel": "CH2", "on": false}])");
    script.name = QStringLiteral("sweep");
    QVERIFY(rig.runner.Start(script, FullContext()));

    QCOMPARE(rig.page.CurrentProtocol().steps.size(), std::size_t(3));
    QVERIFY(rig.Text(kName).contains(QLatin1String("sweep")));
    QVERIFY(rig.page.ItemAt({1})->font(0).bold());
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Running"));
    for (int id : {kStart, kLoad, kAdd})
        QVERIFY(!rig.page.GetDlgItem(id)->isEnabled());
    QVERIFY(rig.page.GetDlgItem(kAbort)->isEnabled());

    rig.clock.AdvanceTo(2500ms);
    QVERIFY(!rig.runner.IsActive());
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Completed"));
    QCOMPARE(rig.page.CurrentProtocol().steps.size(), std::size_t(1));
    QCOMPARE(rig.page.CurrentProtocol().steps[0].text, QStringLiteral("mine"));
    QVERIFY(rig.page.GetDlgItem(kStart)->isEnabled());
}

QTEST_MAIN(ProtocolPageTest)
#include "tst_protocol_page.moc"
