// The Protocol page: editing the step list with the check's findings on the
// steps, load and save, and the run display on a virtual clock.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUndoStack>
#include <QWheelEvent>
#include <QtTest>

#include "gui/pages/ProtocolPage.h"
#include "gui/pages/ProtocolPageIds.h"
#include "gui/pages/protocol/StepForm.h"
#include "protocol/ProtocolFakes.h"
#include "protocol/ProtocolFile.h"
#include "support/FakePrompts.h"

using namespace std::chrono_literals;

using namespace ProtocolPageIds;

namespace {

// Takes just the array of steps and wraps it in the file's header, so fixtures pass through the
// real parser and its rules. The function returns a value, so the QVERIFY macros, which return
// nothing, cannot be used; a bad fixture ends the whole program through qFatal().
Protocol Parse(const char* steps) {
    const QByteArray json =
        QByteArrayLiteral(R"({"format": "pulsaverde-protocol", "version": 1, "steps": )") + steps +
        '}';
    const ProtocolFile::LoadResult result = ProtocolFile::Parse(json);
    if (!result.protocol)
        qFatal("fixture does not load: %s", qPrintable(result.error));
    return *result.protocol;
}

// A page with a runner whose gate, reader, prompt and clock are all fakes. Tests work the page's
// own controls, move the clock by hand, and then read the page's texts, its protocol or what the
// gate was sent.
struct Rig {
    Rig() {
        page.SetContextProvider([] { return FullContext(); });
        page.InitDialog();
        // Start stays disabled while the page has no runner, as ownRunnerOnTheSteadyClock()
        // checks, so every rig gets one.
        page.SetRunner(&runner);
    }
    QString Text(int id) const { return page.Item<QLabel>(id)->text(); }
    // click() does nothing on a disabled button. A test that clicks one sees no error here, just a
    // page that has not changed.
    void Click(int id) { page.Item<QPushButton>(id)->click(); }
    // Tests compare protocols as file text, which covers every value that would be saved without
    // comparing the fields one by one.
    QString Serialized() const {
        return QString::fromUtf8(ProtocolFile::Serialize(page.CurrentProtocol()));
    }
    // As a user does it, counted: a choice from a list is one action, typing
    // into a field is one action and its characters.
    void Choose(int id, const QString& entry) {
        auto* box = page.Item<QComboBox>(id);
        const int index = box->findText(entry);
        // A failed check in a helper leaves the helper only. The failure is recorded, but the
        // calling test goes on with its next line.
        QVERIFY2(index >= 0, qPrintable(entry));
        // As the open list does it: it closes, then tells the choice.
        box->showPopup();
        box->setCurrentIndex(index);
        box->hidePopup();
        // setCurrentIndex() does not emit activated(), and that signal is what makes the page add
        // a step, so it is sent by hand. It goes out after the popup is hidden, in the order of a
        // real choice.
        emit box->activated(index);
        ++actions;
    }
    // Looks the field up at each call, because the form follows the selected step and the same key
    // may belong to another widget, or to none, after the selection moves.
    void ChooseInForm(const QString& key, const QString& entry) {
        auto* box = qobject_cast<QComboBox*>(page.Form()->Field(key));
        QVERIFY2(box != nullptr && box->findText(entry) >= 0, qPrintable(key));
        box->setCurrentIndex(box->findText(entry));
        ++actions;
    }
    void TypeInForm(const QString& key, const QString& text) {
        // The common base class serves the whole-number and the decimal fields alike. Selecting
        // everything first makes the keys replace the old value; otherwise they would be added to
        // it.
        auto* spin = qobject_cast<QAbstractSpinBox*>(page.Form()->Field(key));
        QVERIFY2(spin != nullptr, qPrintable(key));
        spin->selectAll();
        QTest::keyClicks(spin, text);
        ++actions;
        typed += int(text.size());
    }

    // Both counts grow in Choose(), ChooseInForm() and TypeInForm(). Click() leaves them alone, so
    // saving is not part of the budget in formsWriteTheFileAsByHand().
    int actions = 0;
    int typed = 0;

    CFakePrompts prompts;
    // Time moves only through AdvanceTo(), which takes the time since the start and not a step:
    // 1000 ms followed by 2500 ms is 1.5 s further on.
    VirtualClock clock;
    FakeRunnerGate gate{clock};
    FakeReader reader;
    FakePrompt ask;
    // Built from the members above and holding on to them, so it has to be declared after the
    // gate, the clock, the reader and the prompt.
    ProtocolRunner runner{gate, clock, &reader, &ask};
    // Declared last so that it is destroyed first, while the runner it was given still exists.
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
    void formsWriteTheFileAsByHand();
    void formShowsReasonsBesideFields();
    void formEditsTheStepsBoard();
    // Qt Test calls the slot with the _data ending first to fill a table, then runs the test of
    // the same name once for each row.
    void undoRedoRoundTrip_data();
    void undoRedoRoundTrip();
    void undoRedoKeys();
    void onlyAChoiceFromTheListAdds();
    void unsavedChangesQuestion_data();
    void unsavedChangesQuestion();
    void removingARepeatWithStepsAsks_data();
    void removingARepeatWithStepsAsks();
    void jsonTypoKeepsTheText();
    void descriptionPlannedAndWaitingShown();
};

void ProtocolPageTest::addMoveRemoveSteps() {
    Rig rig;
    auto* type = rig.page.Item<QComboBox>(kAddType);
    // Setting the text only picks the kind. The step is added by the Add button, the other way in
    // besides choosing from the open list.
    type->setCurrentText(QStringLiteral("wait"));
    rig.Click(kAdd);
    type->setCurrentText(QStringLiteral("repeat"));
    rig.Click(kAdd);  // after the wait, with one wait inside
    type->setCurrentText(QStringLiteral("note"));
    rig.Click(kAdd);  // the repeat is selected: goes inside it, at the end
    // A path holds indexes from 0, outermost first: {1, 1} is the second step inside the second
    // step, which the list numbers as 2.2.
    QCOMPARE(rig.page.SelectedPath(), (StepPath{1, 1}));
    // A reference to the page's own protocol, so the checks further down see each later edit
    // through it.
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

    // The wait and the repeat are neighbours at the top level. Moving down swaps the two and does
    // not put the wait inside the repeat, and the selection goes along from {0} to {1}.
    rig.page.SelectPath({0});
    rig.Click(kMoveDown);
    QCOMPARE(p.steps[0].type, ProtocolStep::Type::Repeat);
    QCOMPARE(rig.page.SelectedPath(), (StepPath{1}));
    // The removed step was the last one, so the selection falls back to the step before it and
    // does not point past the end.
    rig.Click(kRemove);
    QCOMPARE(p.steps.size(), std::size_t(1));
    QCOMPARE(rig.page.SelectedPath(), (StepPath{0}));
    QVERIFY(rig.page.Findings().isEmpty());
}

// Column 1 holds a step's values written as in the file but without the braces, and column 2 its
// findings. Setting the text of column 1 is the edit itself: the page parses it and changes the
// step.
void ProtocolPageTest::editValuesInPlace() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "set", "channel": "CH1", "on": false}])"));
    QTreeWidgetItem* item = rig.page.ItemAt({0});
    QCOMPARE(item->text(1), QStringLiteral("\"channel\": \"CH1\", \"on\": false"));

    item->setText(1, QStringLiteral("\"channel\": \"CH2\", \"frequency\": 300, \"on\": true"));
    const ProtocolStep& step = rig.page.CurrentProtocol().steps[0];
    // The file writes a channel as text and the step holds its number, counted from 1: "CH2"
    // becomes 2.
    QCOMPARE(step.channel, 2);
    QCOMPARE(step.frequency, 300);
    QCOMPARE(step.on, true);

    // A bad edit is refused with the step named; the typed text stays in the
    // row to be fixed, the step keeps its values.
    const QString typo = QStringLiteral("\"channel\": \"CH2\", \"speed\": 3");
    item->setText(1, typo);
    // The waiting form of the check lets the event loop run, so a box that opens only after
    // setText() has returned is counted too.
    QTRY_COMPARE(rig.prompts.boxes.size(), 1);
    QVERIFY2(rig.prompts.boxes[0].text.contains(QLatin1String("step 1 (set)")) &&
                 rig.prompts.boxes[0].text.contains(QLatin1String("speed")),
             qPrintable(rig.prompts.boxes[0].text));
    QCOMPARE(item->text(1), typo);
    QVERIFY2(item->text(2).contains(QLatin1String("speed")), qPrintable(item->text(2)));
    QCOMPARE(rig.page.CurrentProtocol().steps[0].frequency, 300);
}

void ProtocolPageTest::findingsShownOnSteps() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([
        {"step": "repeat", "count": 2, "steps": [
            {"step": "set", "channel": "CH1", "frequency": 900},
            {"step": "waitUntil", "quantity": "analog2", "above": 1, "timeout": 5}]}])"));
    // One finding for each inner step, at {0, 0} and {0, 1}. The repeat around them shows none of
    // its own, while the summary counts both and Start is blocked.
    QCOMPARE(rig.page.Findings().size(), 2);
    QVERIFY(rig.page.ItemAt({0, 0})->text(2).contains(QLatin1String("900")));
    QVERIFY(rig.page.ItemAt({0, 1})->text(2).contains(QLatin1String("analog2")));
    QVERIFY(rig.page.ItemAt({0})->text(2).isEmpty());
    QVERIFY(rig.Text(kFindings).contains(QLatin1String("2 findings")));
    QVERIFY(!rig.page.GetDlgItem(kStart)->isEnabled());

    // Fixing the value in place clears its finding.
    rig.page.ItemAt({0, 0})->setText(1, QStringLiteral("\"channel\": \"CH1\", \"frequency\": 400"));
    // Only the finding on the frequency goes away; the one on analog2 belongs to the other step
    // and stays.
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
    // Lets pending layout work finish, so the widths measured below are the final ones.
    QCoreApplication::processEvents();
    auto* tree = rig.page.Item<QTreeWidget>(kSteps);
    // QTreeView makes sizeHintForColumn() protected, but it is public in QAbstractItemView, so it
    // is called through the base pointer. The call is virtual, so the tree's own version still
    // answers.
    const QAbstractItemView* steps = tree;  // the widest cell, indentation included
    // Makes sure there is a finding to measure; with an empty third column its width check would
    // prove little.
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
    // Named without an ending on purpose: saving has to add ".json" itself. The load further down
    // is given the full name.
    const QString path = dir.filePath(QStringLiteral("mine"));
    rig.page.SetFileChooser([&](bool) { return path; });
    rig.page.SetProtocol(Parse(R"([{"step": "wait", "duration": 2.5},
        {"step": "note", "text": "done"}])"));
    const QString saved = rig.Serialized();
    rig.Click(kSave);
    QVERIFY(QFile::exists(path + QStringLiteral(".json")));

    // Empties the page, so the text compared after loading can only have come from the file.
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
    // The count covers the whole test: neither the save nor the good load may have opened a box,
    // only the refused file.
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
    // This pointer is used again after the run has moved on, so the test also relies on the tree
    // keeping its items during a run.
    QTreeWidgetItem* wait = rig.page.ItemAt({0, 1});
    QVERIFY(wait->font(0).bold());
    QVERIFY(!rig.page.ItemAt({0, 0})->font(0).bold());
    QVERIFY(!rig.page.GetDlgItem(kAdd)->isEnabled());
    QVERIFY(!rig.page.GetDlgItem(kLoad)->isEnabled());

    // One pass takes 2 s + 1 s and there are three, 9 s in all, so 8 s remain after the first. The
    // set at the front takes no time, which is why the wait after it is the current step from the
    // start.
    rig.clock.AdvanceTo(1000ms);
    // The time texts are refreshed by this call. The bold step and the run state are checked later
    // without it, so they must follow the runner directly.
    rig.page.UpdateRunDisplay();
    QCOMPARE(rig.Text(kElapsed), QStringLiteral("Elapsed 0:00:01"));
    QCOMPARE(rig.Text(kRemaining), QStringLiteral("Remaining 0:00:08"));
    QVERIFY2(rig.Text(kNextStep).contains(QLatin1String("step 1.3 (repeat > set)")),
             qPrintable(rig.Text(kNextStep)));

    // One button holds and resumes. Both clicks fall on the same virtual instant, so the hold adds
    // no time and the timetable below is unchanged.
    rig.Click(kHold);
    QCOMPARE(rig.page.Item<QPushButton>(kHold)->text(), QStringLiteral("Resume"));
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Held"));
    rig.Click(kHold);
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Running"));

    // The first wait ended at 2000 ms, the set after it ran at once, and the second wait lasts
    // until 3000 ms, so at 2500 ms that one is bold.
    rig.clock.AdvanceTo(2500ms);
    QVERIFY(!wait->font(0).bold());
    QVERIFY(rig.page.ItemAt({0, 3})->font(0).bold());

    rig.Click(kAbort);
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Aborted"));
    // Abort does not just stop the timetable: the last command the gate got must switch everything
    // off.
    QCOMPARE(rig.gate.sent.last().command.op, BoardCommand::Op::AllOff);
    QVERIFY(!rig.page.ItemAt({0, 3})->font(0).bold());
    QVERIFY(rig.page.GetDlgItem(kAdd)->isEnabled());
    QVERIFY(!rig.page.GetDlgItem(kAbort)->isEnabled());
}

void ProtocolPageTest::askBoxAnswers() {
    Rig rig;
    for (bool ok : {true, false}) {
        // Optional, so that "not answered yet" differs from the answer false, which the Abort
        // button gives.
        std::optional<bool> answer;
        rig.page.Ask(QStringLiteral("Sample in place?"), [&](bool a) { answer = a; });
        QMessageBox* box = nullptr;
        // A box from the pass before may still be a child of the page after it was closed, so the
        // visible one is picked.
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
    // The callback must stay silent when the question is withdrawn: even a false would be an
    // answer, and nobody gave one.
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
    // Clock and gate are declared before the page, so they outlive the runner that the page makes
    // for itself from this gate.
    FakeRunnerGate gate(clock);
    CProtocolPage page;
    page.SetContextProvider([] { return FullContext(); });
    page.InitDialog();
    QVERIFY(!page.GetDlgItem(kStart)->isEnabled());  // nothing to run it with yet
    ProtocolRunner* runner = page.UseGate(gate, nullptr);
    QVERIFY(runner != nullptr);
    // Attached before Start is clicked, so the end of even a very short run cannot be missed.
    QSignalSpy finished(runner, &ProtocolRunner::finished);
    page.SetProtocol(Parse(R"([{"step": "set", "channel": "CH3", "on": true},
        {"step": "wait", "duration": 0.05},
        {"step": "set", "channel": "CH3", "on": false}])"));
    QVERIFY(page.GetDlgItem(kStart)->isEnabled());
    page.Item<QPushButton>(kStart)->click();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(gate.Of(BoardCommand::Op::ChannelOff).size(), 1);
    // The wait of 0.05 s is 50 ms. Only this lower limit is checked, since real timers can fire
    // late and an upper limit would fail on a busy machine.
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
    // Started on the runner and not through the page, which learns of the run only from the runner
    // and has to put the user's protocol aside by itself.
    QVERIFY(rig.runner.Start(script, FullContext()));

    QCOMPARE(rig.page.CurrentProtocol().steps.size(), std::size_t(3));
    QVERIFY(rig.Text(kName).contains(QLatin1String("sweep")));
    // The set at index 0 has already run at time zero, so the wait at index 1 is the current step.
    QVERIFY(rig.page.ItemAt({1})->font(0).bold());
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Running"));
    for (int id : {kStart, kLoad, kAdd})
        QVERIFY(!rig.page.GetDlgItem(id)->isEnabled());
    QVERIFY(rig.page.GetDlgItem(kAbort)->isEnabled());

    // The script lasts 2 s, so 2500 ms is past its end and its closing set has run too. The three
    // steps shown give way to the single note again.
    rig.clock.AdvanceTo(2500ms);
    QVERIFY(!rig.runner.IsActive());
    QCOMPARE(rig.Text(kRunState), QStringLiteral("Completed"));
    QCOMPARE(rig.page.CurrentProtocol().steps.size(), std::size_t(1));
    QCOMPARE(rig.page.CurrentProtocol().steps[0].text, QStringLiteral("mine"));
    QVERIFY(rig.page.GetDlgItem(kStart)->isEnabled());
}

// The four steps from an empty page, by the forms only, save to the file a
// person would write by hand, in at most 12 actions and 30 typed characters.
void ProtocolPageTest::formsWriteTheFileAsByHand() {
    Rig rig;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("four.json"));
    rig.page.SetFileChooser([&](bool) { return path; });

    // The new step is selected as soon as it is added, so the form calls that follow reach it
    // without a click in the list.
    rig.Choose(kAddType, QStringLiteral("set"));
    rig.ChooseInForm(QStringLiteral("channel"), QStringLiteral("CH5"));
    rig.TypeInForm(QStringLiteral("frequency"), QStringLiteral("100"));
    rig.Choose(kAddType, QStringLiteral("waitUntil"));
    rig.ChooseInForm(QStringLiteral("quantity"), QStringLiteral("pressure"));
    // The form's key differs from the file's here: what is typed under "low" is saved as "above".
    // The timeout of 30 and the "abort" in the saved line are filled in by the page.
    rig.TypeInForm(QStringLiteral("low"), QStringLiteral("300"));
    rig.TypeInForm(QStringLiteral("hold"), QStringLiteral("10"));
    // No channel is chosen for the ramp, yet CH5 is expected in the file: it comes from the set
    // step further up. The period of 0.1 is not typed either.
    rig.Choose(kAddType, QStringLiteral("ramp amplitude"));
    rig.TypeInForm(QStringLiteral("from"), QStringLiteral("50"));
    rig.TypeInForm(QStringLiteral("to"), QStringLiteral("150"));
    rig.TypeInForm(QStringLiteral("duration"), QStringLiteral("30"));
    // Saved as an ordinary set step with "on" false, for the channel that the steps above use.
    rig.Choose(kAddType, QStringLiteral("all off"));
    qInfo("four steps from an empty page: %d actions, %d typed characters", rig.actions, rig.typed);
    // The sequence above comes to 12 actions and 15 characters, so the limit on actions is already
    // reached: one more choice or field would fail the test.
    QVERIFY2(
        rig.actions <= 12 && rig.typed <= 30,
        qPrintable(QStringLiteral("%1 actions, %2 characters").arg(rig.actions).arg(rig.typed)));
    // value(0) gives an empty finding when the list is empty, so building the message is fine even
    // when the check passes.
    QVERIFY2(rig.page.Findings().isEmpty(), qPrintable(rig.page.Findings().value(0).Text()));

    rig.Click(kSave);
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray byHand = R"({
    "format": "pulsaverde-protocol",
    "version": 1,
    "steps": [
        { "step": "set", "channel": "CH5", "frequency": 100, "on": true },
        { "step": "waitUntil", "quantity": "pressure", "above": 300, "hold": 10, "timeout": 30, "onTimeout": "abort" },
        { "step": "ramp", "of": "amplitude", "channel": "CH5", "from": 50, "to": 150, "duration": 30, "period": 0.1 },
        { "step": "set", "channel": "CH5", "on": false }
    ]
}
)";
    // Compared as text, so the order of the keys, the spacing, one step to a line and the line
    // break at the end all count.
    QCOMPARE(QString::fromUtf8(saved.readAll()), QString::fromUtf8(byHand));
    QVERIFY(!rig.page.IsModified());
}

// The checker's reason stands beside the field it is about; a value the
// file's rules refuse is named and the step keeps its last good values.
// The board a step acts on or reads is a field of its form: empty for the
// run's own board, a name the check does not know refused beside it.
void ProtocolPageTest::formEditsTheStepsBoard() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "set", "board": "left", "channel": "CH1", "on": true},
        {"step": "wait", "duration": 1},
        {"step": "repeat", "count": 2, "steps": [{"step": "wait", "duration": 1}]}])"));
    rig.page.SelectPath({0});
    auto* board = qobject_cast<QLineEdit*>(rig.page.Form()->Field(QStringLiteral("board")));
    QVERIFY(board != nullptr);
    QCOMPARE(board->text(), QStringLiteral("left"));
    QVERIFY2(rig.page.Form()->Reason(QStringLiteral("board")).contains(QLatin1String("left")),
             qPrintable(rig.page.Form()->Reason(QStringLiteral("board"))));
    board->selectAll();
    // Each key changes the step at once, so the name is only "right" after the last one, and the
    // reason has to follow to the name as it then stands.
    QTest::keyClicks(board, QStringLiteral("right"));
    QCOMPARE(rig.page.CurrentProtocol().steps[0].board, QStringLiteral("right"));
    QVERIFY2(rig.page.Form()->Reason(QStringLiteral("board")).contains(QLatin1String("\"right\"")),
             qPrintable(rig.page.Form()->Reason(QStringLiteral("board"))));
    QVERIFY(rig.page.Form()->Reason(QStringLiteral("channel")).isEmpty());
    board->selectAll();
    QTest::keyClick(board, Qt::Key_Delete);
    QVERIFY(rig.page.CurrentProtocol().steps[0].board.isEmpty());
    QVERIFY(rig.page.Form()->Reason(QStringLiteral("board")).isEmpty());
    // An empty board is left out of the saved step altogether, not written as an empty text.
    QVERIFY(rig.Serialized().contains(
        QLatin1String(R"({ "step": "set", "channel": "CH1", "on": true })")));

    // A wait acts on no board; a repeat reads one only for "until".
    rig.page.SelectPath({1});
    QVERIFY(rig.page.Form()->Field(QStringLiteral("board")) == nullptr);
    rig.page.SelectPath({2});
    QWidget* repeatBoard = rig.page.Form()->Field(QStringLiteral("board"));
    QVERIFY(repeatBoard != nullptr);
    // The repeat's form has the field but hides it, unlike the wait's, which has none.
    // isVisibleTo() asks whether it would show if the form were shown; isVisible() would be false
    // for everything here, as the page itself is never shown.
    QVERIFY(!repeatBoard->isVisibleTo(rig.page.Form()));
    rig.ChooseInForm(QStringLiteral("repeat"), QStringLiteral("until"));
    QVERIFY(repeatBoard->isVisibleTo(rig.page.Form()));
}

void ProtocolPageTest::formShowsReasonsBesideFields() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "set", "channel": "CH1", "on": true},
        {"step": "ramp", "of": "frequency", "channel": "CH1", "to": 200, "duration": 10}])"));
    rig.page.SelectPath({0});
    QVERIFY(rig.page.Form() != nullptr);
    // 900 is a value the file's rules accept, as findingsShownOnSteps() loads it from a file. The
    // objection comes from the check, so it stands beside the field it is about.
    rig.TypeInForm(QStringLiteral("frequency"), QStringLiteral("900"));
    QVERIFY2(rig.page.Form()->Reason(QStringLiteral("frequency")).contains(QLatin1String("900")),
             qPrintable(rig.page.Form()->Reason(QStringLiteral("frequency"))));
    QVERIFY(rig.page.Form()->Reason(QStringLiteral("channel")).isEmpty());
    rig.TypeInForm(QStringLiteral("frequency"), QStringLiteral("400"));
    QVERIFY(rig.page.Form()->Reason(QStringLiteral("frequency")).isEmpty());
    QCOMPARE(rig.page.CurrentProtocol().steps[0].frequency, 400);

    rig.page.SelectPath({1});
    rig.TypeInForm(QStringLiteral("period"), QStringLiteral("0.01"));
    QVERIFY2(rig.page.Form()->GeneralReason().contains(QLatin1String("period")),
             qPrintable(rig.page.Form()->GeneralReason()));
    // Here the file's rules refuse the value: 0.01 s would be 10 ms, and the step stays at 100 ms.
    // The reason appears as the form's general one, naming the period.
    QCOMPARE(rig.page.CurrentProtocol().steps[1].periodMs, 100);
    QCOMPARE(
        qobject_cast<QDoubleSpinBox*>(rig.page.Form()->Field(QStringLiteral("period")))->value(),
        0.01);  // what was typed stays to be fixed
}

void ProtocolPageTest::undoRedoRoundTrip_data() {
    QTest::addColumn<QString>("edit");
    for (const char* edit : {"add", "all off", "remove", "move", "field", "row values", "json"})
        QTest::newRow(edit) << QString::fromLatin1(edit);
}

// Every kind of edit is undone and redone exactly, marks the protocol as
// changed, and undoing back to the start clears the mark.
void ProtocolPageTest::undoRedoRoundTrip() {
    QFETCH(QString, edit);
    Rig rig;
    // Connected before the protocol is set, so the count of one further down also shows that
    // setting a protocol on a fresh page does not report a change.
    QSignalSpy modified(&rig.page, &CProtocolPage::modifiedChanged);
    rig.page.SetProtocol(Parse(R"([{"step": "set", "channel": "CH2", "on": true},
        {"step": "wait", "duration": 2}])"));
    // The selection decides what the edits below act on: remove and move take this step, an added
    // one goes after it, and the form shows its fields.
    rig.page.SelectPath({0});
    const QString before = rig.Serialized();
    QVERIFY(!rig.page.IsModified());
    QVERIFY(!rig.page.GetDlgItem(kUndo)->isEnabled());
    if (edit == QLatin1String("add")) {
        rig.Choose(kAddType, QStringLiteral("note"));
    } else if (edit == QLatin1String("all off")) {
        // The wait has no channel of its own, so "all off" must find CH2 in the step above it. The
        // new step comes last, at index 2.
        rig.page.SelectPath({1});
        rig.Choose(kAddType, QStringLiteral("all off"));
        QCOMPARE(rig.page.CurrentProtocol().steps[2].channel, 2);
    } else if (edit == QLatin1String("remove")) {
        rig.Click(kRemove);
    } else if (edit == QLatin1String("move")) {
        rig.Click(kMoveDown);
    } else if (edit == QLatin1String("field")) {
        rig.TypeInForm(QStringLiteral("amplitude"), QStringLiteral("120"));
        // The three keys of "120" each change the step, but they must join into one undo entry, or
        // Undo would step back through 12 and 1.
        QCOMPARE(rig.page.UndoStack()->count(), 1);  // typing in one field is one edit
    } else if (edit == QLatin1String("row values")) {
        rig.page.ItemAt({1})->setText(1, QStringLiteral("\"duration\": 7"));
    } else {
        rig.Click(kJson);
        // The replacement needs the exact spacing that the serializer writes. If it found nothing,
        // the text would stay the same and the check that something changed would fail.
        rig.page.JsonText()->setPlainText(QString(before).replace(
            QLatin1String("\"duration\": 2"), QLatin1String("\"duration\": 9")));
        rig.Click(kJsonApply);
    }
    const QString after = rig.Serialized();
    QVERIFY(after != before);
    QVERIFY(rig.page.IsModified());
    // One signal for the edit, however many keys it took: it tells that the mark changed, not that
    // the protocol did.
    QCOMPARE(modified.size(), 1);
    QCOMPARE(modified.last().at(0).toBool(), true);

    rig.Click(kUndo);
    QCOMPARE(rig.Serialized(), before);
    QVERIFY(!rig.page.IsModified());
    QCOMPARE(modified.last().at(0).toBool(), false);
    rig.Click(kRedo);
    QCOMPARE(rig.Serialized(), after);
    QVERIFY(rig.page.IsModified());

    // Applying the JSON text unchanged is no edit.
    rig.page.SetProtocol(rig.page.CurrentProtocol());
    // The JSON button switches the text on and off. In the "json" row it may still be open, and
    // another click would close it; in the others the text may not exist yet, hence the null
    // check.
    if (!rig.page.JsonText() || !rig.page.JsonText()->isVisibleTo(&rig.page))
        rig.Click(kJson);
    rig.Click(kJsonApply);
    QVERIFY(!rig.page.IsModified());
    QCOMPARE(rig.page.UndoStack()->count(), 0);
}

// Ctrl+Z and Ctrl+Shift+Z work from the step list, not only the buttons.
void ProtocolPageTest::undoRedoKeys() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "wait", "duration": 2}])"));
    rig.page.show();
    rig.page.activateWindow();
    // Shortcuts work only in the active window, so the keys have to wait until it is.
    QVERIFY(QTest::qWaitForWindowActive(&rig.page));
    rig.Choose(kAddType, QStringLiteral("note"));
    const QString added = rig.Serialized();
    rig.page.GetDlgItem(kSteps)->setFocus();
    QTest::keyClick(rig.page.GetDlgItem(kSteps), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(rig.page.CurrentProtocol().steps.size(), std::size_t(1));
    QTest::keyClick(rig.page.GetDlgItem(kSteps), Qt::Key_Z,
                    Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(rig.Serialized(), added);
}

// The wheel or the arrow keys over the kinds change the kind shown, and add nothing.
void ProtocolPageTest::onlyAChoiceFromTheListAdds() {
    Rig rig;
    auto* box = rig.page.Item<QComboBox>(kAddType);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Down);
    QWheelEvent wheel(QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box, &wheel);
    // From index 0 the arrow key moves to 1 and one notch of the wheel to 2. This shows that both
    // events arrived, so the empty protocol below is not just the result of lost input.
    QCOMPARE(box->currentIndex(), 2);
    QVERIFY(rig.page.CurrentProtocol().steps.empty());
    rig.Choose(kAddType, QStringLiteral("wait"));
    QCOMPARE(rig.page.CurrentProtocol().steps.size(), std::size_t(1));
}

void ProtocolPageTest::unsavedChangesQuestion_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("discard");
    for (const char* action : {"load", "new", "close"}) {
        QTest::addRow("%s, discard", action) << QString::fromLatin1(action) << true;
        QTest::addRow("%s, keep", action) << QString::fromLatin1(action) << false;
    }
}

// Load, New and closing ask before unsaved edits are lost; nothing is asked
// when there are none.
void ProtocolPageTest::unsavedChangesQuestion() {
    QFETCH(QString, action);
    QFETCH(bool, discard);
    Rig rig;
    QTemporaryDir dir;
    const QString other = dir.filePath(QStringLiteral("other.json"));
    QVERIFY(ProtocolFile::Save(Parse(R"([{"step": "note", "text": "other"}])"), other));
    rig.page.SetFileChooser([&](bool) { return other; });
    // Closing is played by ConfirmDiscard(), whose result tells whether the page may close. Load
    // and New have no result to give, so they count as true and are judged by the protocol
    // afterwards.
    auto act = [&] {
        if (action == QLatin1String("load"))
            rig.Click(kLoad);
        else if (action == QLatin1String("new"))
            rig.Click(kNew);
        else
            return rig.page.ConfirmDiscard();
        return true;
    };

    // In the load rows this already replaces the protocol with the other file, and the edit below
    // is made on top of that.
    QVERIFY(act());  // nothing edited: nothing asked
    QCOMPARE(rig.prompts.boxes.size(), 0);
    rig.Choose(kAddType, QStringLiteral("wait"));
    const QString edited = rig.Serialized();
    // Set before the action, since the question is answered while the action is still running.
    rig.prompts.answers = {discard ? QMessageBox::Yes : QMessageBox::No};
    const bool closes = act();
    QCOMPARE(rig.prompts.boxes.size(), 1);
    QVERIFY2(rig.prompts.boxes[0].text.contains(QLatin1String("not saved")),
             qPrintable(rig.prompts.boxes[0].text));
    QCOMPARE(rig.prompts.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    if (action == QLatin1String("close")) {
        QCOMPARE(closes, discard);
    } else if (discard) {
        QVERIFY(rig.Serialized() != edited);
        QVERIFY(!rig.page.IsModified());
    } else {
        QCOMPARE(rig.Serialized(), edited);
        QVERIFY(rig.page.IsModified());
    }
}

void ProtocolPageTest::removingARepeatWithStepsAsks_data() {
    QTest::addColumn<StepPath>("path");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("removed");
    QTest::newRow("repeat with steps, yes") << StepPath{0} << true << QMessageBox::Yes << true;
    QTest::newRow("repeat with steps, no") << StepPath{0} << true << QMessageBox::No << false;
    // Nothing should be asked in this row, yet the answer is No: if a box did come up, the step
    // would be kept and the row would fail.
    QTest::newRow("empty repeat") << StepPath{1} << false << QMessageBox::No << true;
    QTest::newRow("step in a repeat") << StepPath{0, 0} << false << QMessageBox::No << true;
}

void ProtocolPageTest::removingARepeatWithStepsAsks() {
    QFETCH(StepPath, path);
    QFETCH(bool, asks);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, removed);
    Rig rig;
    // Both repeats are loaded with steps inside, because the parser would refuse an empty one; the
    // second is emptied in memory afterwards.
    Protocol protocol = Parse(R"([
        {"step": "repeat", "count": 2, "steps": [{"step": "wait", "duration": 1},
                                                 {"step": "wait", "duration": 2}]},
        {"step": "repeat", "count": 2, "steps": [{"step": "wait", "duration": 1}]}])");
    protocol.steps[1].steps.clear();  // a file cannot hold an empty repeat
    rig.page.SetProtocol(protocol);
    rig.page.SelectPath(path);
    const QString before = rig.Serialized();
    rig.prompts.answers = {answer};
    rig.Click(kRemove);
    QCOMPARE(rig.prompts.boxes.size(), asks ? 1 : 0);
    if (asks) {
        QVERIFY2(rig.prompts.boxes[0].text.contains(QLatin1String("2 steps")),
                 qPrintable(rig.prompts.boxes[0].text));
    }
    QCOMPARE(rig.Serialized() != before, removed);
    // A refused removal must leave no entry in the undo history, not even one that changes
    // nothing.
    QCOMPARE(rig.page.UndoStack()->count(), removed ? 1 : 0);
}

// A typo in the protocol's JSON is named and the text stays as typed; the
// fixed text is taken as one edit.
void ProtocolPageTest::jsonTypoKeepsTheText() {
    Rig rig;
    rig.page.SetProtocol(Parse(R"([{"step": "wait", "duration": 2}])"));
    const QString before = rig.Serialized();
    rig.Click(kJson);
    QVERIFY(rig.page.JsonText()->isVisibleTo(&rig.page));
    QVERIFY(!rig.page.GetDlgItem(kSteps)->isVisibleTo(&rig.page));
    QCOMPARE(rig.page.JsonText()->toPlainText(), before);
    // Only the colon is taken out, which makes the text invalid JSON and not merely a wrong value.
    const QString typo =
        QString(before).replace(QLatin1String("\"duration\": 2"), QLatin1String("\"duration\" 5"));
    rig.page.JsonText()->setPlainText(typo);
    rig.Click(kJsonApply);
    QVERIFY2(rig.Text(kFindings).contains(QLatin1String("line 5")),
             qPrintable(rig.Text(kFindings)));
    QCOMPARE(rig.page.JsonText()->toPlainText(), typo);
    QCOMPARE(rig.Serialized(), before);
    QVERIFY(!rig.page.IsModified());

    rig.page.JsonText()->setPlainText(QString(before).replace(QLatin1String("\"duration\": 2"),
                                                              QLatin1String("\"duration\": 5")));
    rig.Click(kJsonApply);
    // The file counts seconds and the step milliseconds, so 5 becomes 5000.
    QCOMPARE(rig.page.CurrentProtocol().steps[0].durationMs, 5000);
    rig.Click(kJson);
    QVERIFY(rig.page.GetDlgItem(kSteps)->isVisibleTo(&rig.page));
}

void ProtocolPageTest::descriptionPlannedAndWaitingShown() {
    Rig rig;
    Protocol protocol = Parse(R"([{"step": "wait", "duration": 5},
        {"step": "waitUntil", "quantity": "pressure", "above": 300, "timeout": 60},
        {"step": "wait", "duration": 10}])");
    protocol.description = QStringLiteral("Fills the chip.");
    rig.page.SetProtocol(protocol);
    QCOMPARE(rig.Text(kDescription), QStringLiteral("Fills the chip."));
    // The waitUntil is counted with its whole timeout: 5 + 60 + 10 = 75 s, or 1:15. It may end
    // sooner, hence "up to".
    QCOMPARE(rig.Text(kPlanned), QStringLiteral("Planned up to 0:01:15"));

    rig.reader.values[SensorKind::Pressure] = {120, true};
    rig.Click(kStart);
    // The first wait ends at 5 s, so at 20 s the second step has used 15 of its 60 s and 45 are
    // left.
    rig.clock.AdvanceTo(20000ms);
    rig.page.UpdateRunDisplay();
    QVERIFY2(rig.Text(kWaiting).contains(QLatin1String("pressure above 300 mbar")) &&
                 rig.Text(kWaiting).contains(QLatin1String("now 120 mbar")) &&
                 rig.Text(kWaiting).contains(QLatin1String("45 s left")),
             qPrintable(rig.Text(kWaiting)));
    rig.reader.values[SensorKind::Pressure] = {320, true};
    // 320 is above the limit of 300, so the step is met when the clock moves on. A plain wait
    // comes next, and it leaves the waiting text empty.
    rig.clock.AdvanceTo(21000ms);
    rig.page.UpdateRunDisplay();
    QVERIFY(rig.Text(kWaiting).isEmpty());
}

QTEST_MAIN(ProtocolPageTest)
#include "tst_protocol_page.moc"
