// The lab window over a rack of simulated boards on their own ptys: the
// board bar with every board's name and state, one board's window shown at a
// time whose commands reach that board's wire alone, All off and F12 on every
// wire, each board's own menu, a lost board among streaming ones, each
// board's values kept for its identity, and with one board the window as it
// always was.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QToolButton>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "SimBoard.h"
#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "gui/AddBoardDialog.h"
#include "gui/BoardBar.h"
#include "gui/LabWindow.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/ControlPageIds.h"
#include "gui/pages/TimerPage.h"
#include "gui/safety/SafetyControls.h"
#include "gui/safety/SafetyView.h"
#include "gui/widgets/DialogTemplate.h"
#include "limits/SafetySettings.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"
#include "support/UserInput.h"

namespace {

QString SimName(int n) {
    return QStringLiteral("SIM%1").arg(n);
}

// n simulated boards, each a board of the lab window connected on its port.
struct Lab {
    explicit Lab(int n) {
        for (int i = 1; i <= n; ++i) {
            SimOptions options;
            options.portName = SimName(i);
            options.streamPeriodMs = 50;
            options.unpaced = true;
            sims.push_back(std::make_unique<CSimBoard>(options));
        }
        window = std::make_unique<LabWindow>(rack);
    }
    ~Lab() {
        window->OnClose();
        window.reset();
    }

    // names: each board's name, empty: none given.
    bool Start(const QStringList& names = {}, const QList<int>& order = {}) {
        for (auto& sim : sims) {
            if (!sim->IsRunning() && !sim->Start())
                return false;
        }
        QList<int> which = order;
        if (which.isEmpty()) {
            for (int i = 1; i <= int(sims.size()); ++i)
                which << i;
        }
        for (int n : which) {
            QString error;
            if (!window->AddBoard(SimName(n), names.value(n - 1), &error)) {
                qWarning("%s", qPrintable(error));
                return false;
            }
        }
        window->ShowBoard(rack.Boards().front());
        window->show();
        for (int i = 0; i < rack.Count(); ++i) {
            if (!Ready(i))
                return false;
        }
        for (auto& sim : sims)
            sim->ClearReceived();
        return true;
    }
    // Connected, its own values loaded, the connect's all-off served and
    // the Control page usable.
    bool Ready(int i) {
        Instrument* board = rack.Boards()[std::size_t(i)];
        CPulsaverdeDlg* shown = window->WindowOf(board);
        QWidget* button = shown->ControlPage()->GetDlgItem(ControlPageIds::kOnOffButton[0]);
        return QTest::qWaitFor(
            [&] {
                return board->Link().IsConnected() && !shown->SettingsBoard().isEmpty() &&
                       button->isEnabled() && SimOf(board).Received().contains("V2OFF");
            },
            5000);
    }
    Instrument* Board(int i) const { return rack.Boards()[std::size_t(i)]; }
    CPulsaverdeDlg* WindowOf(int i) const { return window->WindowOf(Board(i)); }
    CSimBoard& SimOf(const Instrument* board) const {
        return *sims[std::size_t(board->Link().portName.mid(3).toInt() - 1)];
    }
    QAction* MenuAction(int i, const QString& text) const {
        for (QAction* action : window->MenuOf(Board(i))->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
    // As the user clicks the board's entry (not its menu's arrow).
    void Choose(int i) const {
        QToolButton* button = window->Bar()->Button(Board(i));
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }

    std::vector<std::unique_ptr<CSimBoard>> sims;
    BoardRack rack;
    std::unique_ptr<LabWindow> window;
};

bool SentSwitchOn(const CSimBoard& sim, int channel) {
    // A channel goes on by its amplitude: "P<n>V<a>".
    const QStringList received = sim.Received();
    const QString mine = QStringLiteral("P%1V").arg(channel + 1);
    return std::any_of(received.begin(), received.end(),
                       [&mine](const QString& c) { return c.startsWith(mine); });
}

}  // namespace

class TestLabWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CFakePrompts> m_prompts;

    void BoardCounts() {
        QTest::addColumn<int>("boards");
        QTest::newRow("two") << 2;
        QTest::newRow("four") << 4;
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<Instrument*>();
        IsolateEnvironment(m_home, m_runtime);
        CDialogTemplate::InstallFontSubstitutions();
        QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.serial.debug=false"));
    }
    void init() {
        // Each case starts as a program that has never seen a board.
        QSettings(QStringLiteral("Qeto"), QStringLiteral("Pulsaverde")).clear();
        m_prompts = std::make_unique<CFakePrompts>();
    }
    void cleanup() { m_prompts.reset(); }

    // The bar lists every board with its name and its link's state.
    void barListsTheBoards_data() { BoardCounts(); }
    void barListsTheBoards() {
        QFETCH(int, boards);
        Lab lab(boards);
        QStringList names{QStringLiteral("left rig"), QString(), QStringLiteral("mixer")};
        QVERIFY(lab.Start(names));
        BoardBar* bar = lab.window->Bar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->Count(), boards);
        QCOMPARE(bar->y(), 0);
        QCOMPARE(lab.window->CurrentWindow()->y(), bar->height());
        for (int i = 0; i < boards; ++i) {
            Instrument* board = lab.Board(i);
            QCOMPARE(bar->BoardAt(i), board);
            const QString name = names.value(i).isEmpty() ? board->Name() : names.value(i);
            QCOMPARE(board->Name(), name);
            QTRY_COMPARE_WITH_TIMEOUT(bar->Button(board)->text(),
                                      name + QStringLiteral("\nconnected"), 2000);
            QCOMPARE(BoardBar::StateOf(*board), BoardBar::LinkState::Connected);
            QVERIFY2(bar->Button(board)->toolTip().contains(SimName(i + 1)),
                     qPrintable(bar->Button(board)->toolTip()));
        }
        // A name given by nobody is the first free "board N".
        QCOMPARE(lab.Board(1)->Name(), QStringLiteral("board 1"));
        // The entries wrap rather than leave the window.
        for (int i = 0; i < boards; ++i)
            QVERIFY(bar->rect().contains(bar->Button(lab.Board(i))->geometry()));
        QVERIFY(bar->rect().contains(bar->AddButton()->geometry()));
    }

    // A click shows that board's window; its Control page reaches its wire
    // and no other.
    void clickShowsTheBoardAndItsCommandsReachOnlyIt_data() { BoardCounts(); }
    void clickShowsTheBoardAndItsCommandsReachOnlyIt() {
        QFETCH(int, boards);
        Lab lab(boards);
        QVERIFY(lab.Start());
        for (int i = boards - 1; i >= 0; --i) {
            lab.Choose(i);
            QCOMPARE(lab.window->CurrentBoard(), lab.Board(i));
            for (int j = 0; j < boards; ++j)
                QCOMPARE(lab.WindowOf(j)->isVisible(), j == i);
            QVERIFY(lab.window->Bar()->Button(lab.Board(i))->isChecked());
            CPulsaverdeDlg* shown = lab.window->CurrentWindow();
            QCOMPARE(shown->geometry(), QRect(0, lab.window->Bar()->height(), lab.window->width(),
                                              lab.window->height() - lab.window->Bar()->height()));
            // The sensor panel is the board's own.
            QCOMPARE(shown->Item<QComboBox>(MainDlg::IDC_PORT)->currentText(), SimName(i + 1));
            auto* onOff = shown->ControlPage()->Item<QPushButton>(ControlPageIds::kOnOffButton[i]);
            QVERIFY(onOff->isVisible());
            QTest::mouseClick(onOff, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(lab.sims[std::size_t(i)]->IsChannelRunning(i), 5000);
        }
        for (int i = 0; i < boards; ++i) {
            for (int c = 0; c < boards; ++c) {
                QCOMPARE(lab.sims[std::size_t(i)]->IsChannelRunning(c), c == i);
                QCOMPARE(SentSwitchOn(*lab.sims[std::size_t(i)], c), c == i);
            }
        }
    }

    // The All off button and F12 switch every board off, whichever is shown;
    // a board's own all off only that one.
    void allOffReachesEveryWire_data() {
        QTest::addColumn<int>("boards");
        QTest::addColumn<QString>("how");
        for (int boards : {2, 4}) {
            for (const char* how : {"button", "F12", "board menu"})
                QTest::addRow("%d boards, %s", boards, how) << boards << QString::fromLatin1(how);
        }
    }
    void allOffReachesEveryWire() {
        QFETCH(int, boards);
        QFETCH(QString, how);
        Lab lab(boards);
        QVERIFY(lab.Start());
        for (int i = 0; i < boards; ++i) {
            QVERIFY(lab.Board(i)
                        ->Gate()
                        .Submit({BoardCommand::Op::ChannelOn, 4, 0, SensorKind::None},
                                CommandSource::Manual)
                        .allowed);
        }
        for (auto& sim : lab.sims)
            QTRY_VERIFY_WITH_TIMEOUT(sim->IsChannelRunning(4), 5000);
        lab.Choose(1);
        for (auto& sim : lab.sims)
            sim->ClearReceived();

        if (how == QLatin1String("button")) {
            QTest::mouseClick(lab.WindowOf(1)->Safety()->AllOffButton(), Qt::LeftButton);
        } else if (how == QLatin1String("F12")) {
            QApplication::setActiveWindow(lab.window.get());
            QVERIFY(QTest::qWaitForWindowActive(lab.window.get()));
            QTest::keyClick(lab.window.get(), Qt::Key_F12);
        } else {
            QAction* own = lab.MenuAction(1, QStringLiteral("All off (this board)"));
            QVERIFY(own != nullptr);
            own->trigger();
        }

        const bool every = how != QLatin1String("board menu");
        for (int i = 0; i < boards; ++i) {
            CSimBoard& sim = *lab.sims[std::size_t(i)];
            const bool off = every || i == 1;
            if (off) {
                QVERIFY2(sim.WaitForReceived(QStringLiteral("V2OFF"), 5000),
                         qPrintable(sim.Received().join(u' ')));
                QTRY_VERIFY_WITH_TIMEOUT(!sim.IsChannelRunning(4), 5000);
                // As on one board: the gate's all-off, recorded with its reason.
                const std::deque<CommandRecord>& history = lab.Board(i)->Gate().History();
                const QString why = every ? SafetyControls::AllOffReason()
                                          : QStringLiteral("All off of this board");
                QVERIFY(std::any_of(history.begin(), history.end(), [&why](const CommandRecord& r) {
                    return r.command.op == BoardCommand::Op::AllOff &&
                           r.source == CommandSource::Manual && r.sourceName == why;
                }));
            }
        }
        if (!every) {
            QTest::qWait(300);
            for (int i = 0; i < boards; ++i) {
                if (i == 1)
                    continue;
                QVERIFY(!lab.sims[std::size_t(i)]->Received().contains(QStringLiteral("V2OFF")));
                QVERIFY(lab.sims[std::size_t(i)]->IsChannelRunning(4));
            }
        }
    }

    // A pulled board shows as lost on its entry and in its own window; the
    // others keep streaming and their windows say nothing of it.
    void lostBoardAmongStreamingOnes_data() { BoardCounts(); }
    void lostBoardAmongStreamingOnes() {
        QFETCH(int, boards);
        Lab lab(boards);
        QVERIFY(lab.Start());
        std::vector<int> samples(std::size_t(boards), 0);
        for (int i = 0; i < boards; ++i) {
            Verdict verdict;
            lab.Board(i)->Gate().SubmitForReply(
                {BoardCommand::Op::StreamOn, 0, 0, SensorKind::Pressure}, CommandSource::Manual, {},
                verdict);
            QVERIFY(verdict.allowed);
            QObject::connect(lab.Board(i), &Instrument::samplesTaken,
                             [&samples, i](const std::vector<LinkSample>& s) {
                                 samples[std::size_t(i)] += int(s.size());
                             });
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(samples.begin(), samples.end(), [](int n) { return n > 5; }), 5000);
        const int lost = boards - 1;  // not the board shown
        lab.sims[std::size_t(lost)]->Unplug();
        BoardBar* bar = lab.window->Bar();
        QTRY_COMPARE_WITH_TIMEOUT(BoardBar::StateOf(*lab.Board(lost)), BoardBar::LinkState::Lost,
                                  5000);
        QTRY_VERIFY_WITH_TIMEOUT(
            bar->Button(lab.Board(lost))->text().contains(QStringLiteral("\nlost")), 2000);
        QCOMPARE(lab.WindowOf(lost)->StatusText(CPulsaverdeDlg::kMessagePane),
                 QStringLiteral("Connection to %1 lost").arg(SimName(lost + 1)));
        QVERIFY(lab.WindowOf(lost)->StatusWarns(CPulsaverdeDlg::kMessagePane));
        // The board shown stays shown; the others go on.
        QCOMPARE(lab.window->CurrentBoard(), lab.Board(0));
        const std::vector<int> before = samples;
        QTest::qWait(500);
        for (int i = 0; i < boards; ++i) {
            if (i == lost)
                continue;
            QVERIFY(samples[std::size_t(i)] > before[std::size_t(i)] + 5);
            QCOMPARE(BoardBar::StateOf(*lab.Board(i)), BoardBar::LinkState::Connected);
            QVERIFY(!lab.WindowOf(i)->StatusWarns(CPulsaverdeDlg::kMessagePane));
        }
        // The lost board's alarm waits on its entry.
        QVERIFY2(bar->Button(lab.Board(lost))->toolTip().contains(QStringLiteral("1 alarm")),
                 qPrintable(bar->Button(lab.Board(lost))->toolTip()));
    }

    // Each board's menu: a new name (refused ones told why), its port closed,
    // the board removed with everything off.
    void boardMenuRenamesDisconnectsAndRemoves() {
        Lab lab(3);
        QVERIFY(lab.Start());
        Instrument* first = lab.Board(0);
        Instrument* second = lab.Board(1);
        const QString secondName = second->Name();
        QString typed;
        m_prompts->onDialog = [&typed](QDialog& dialog) {
            auto* ask = qobject_cast<QInputDialog*>(&dialog);
            if (ask == nullptr)
                return int(QDialog::Rejected);
            ask->setTextValue(typed);
            return int(QDialog::Accepted);
        };
        typed = QStringLiteral("left rig");
        lab.MenuAction(0, QStringLiteral("Rename..."))->trigger();
        QCOMPARE(first->Name(), QStringLiteral("left rig"));
        QCOMPARE(lab.rack.Find(QStringLiteral("Left Rig")), first);
        QTRY_VERIFY_WITH_TIMEOUT(
            lab.window->Bar()->Button(first)->text().startsWith(QStringLiteral("left rig\n")),
            2000);
        for (const QString& refused : {QStringLiteral("LEFT RIG"), QStringLiteral("a/b")}) {
            typed = refused;
            lab.MenuAction(1, QStringLiteral("Rename..."))->trigger();
            QCOMPARE(second->Name(), secondName);
        }
        QCOMPARE(m_prompts->boxes.size(), 2);
        QVERIFY(m_prompts->boxes[0].text.contains(QStringLiteral("already named")));
        QVERIFY(m_prompts->boxes[1].text.contains(QStringLiteral("\"/\"")));

        // Disconnect: that board's port closes, as picking NONE does.
        lab.MenuAction(1, QStringLiteral("Disconnect"))->trigger();
        QVERIFY(lab.sims[1]->WaitForReceived(QStringLiteral("POFF"), 5000));
        QTRY_COMPARE_WITH_TIMEOUT(BoardBar::StateOf(*second), BoardBar::LinkState::None, 5000);
        QCOMPARE(lab.WindowOf(1)->Item<QComboBox>(MainDlg::IDC_PORT)->currentText(),
                 QStringLiteral("NONE"));
        QVERIFY(first->Link().IsConnected() && lab.Board(2)->Link().IsConnected());

        // Remove, shown: asked first; No keeps it.
        lab.Choose(0);
        const int barHeight = lab.window->Bar()->height();
        const QSize boardWindow = lab.WindowOf(0)->size();
        QPointer<CPulsaverdeDlg> removed = lab.WindowOf(0);
        m_prompts->answers = {QMessageBox::No};
        lab.MenuAction(0, QStringLiteral("Remove"))->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_prompts->boxes.size(), 3, 2000);
        QCOMPARE(lab.rack.Count(), 3);
        m_prompts->answers = {QMessageBox::Yes};
        lab.MenuAction(0, QStringLiteral("Remove"))->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(lab.rack.Count(), 2, 2000);
        QVERIFY(removed.isNull());
        QVERIFY(lab.sims[0]->WaitForReceived(QStringLiteral("V2OFF"), 5000));
        QCOMPARE(lab.window->Bar()->Count(), 2);
        QCOMPARE(lab.window->CurrentBoard(), second);
        QVERIFY(lab.window->WindowOf(second)->isVisible());
        // The board left alone: no bar, the window as high as its board's.
        m_prompts->answers = {QMessageBox::Yes};
        lab.MenuAction(1, QStringLiteral("Remove"))->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(lab.rack.Count(), 1, 2000);
        QVERIFY(lab.window->Bar()->isHidden());
        QCOMPARE(lab.window->CurrentBoard(), second);
        QCOMPARE(lab.window->height(), lab.window->CurrentWindow()->height());
        QCOMPARE(lab.window->CurrentWindow()->size().height(), boardWindow.height());
        QVERIFY(barHeight > 0);
        // The last board is never removed.
        QMenu* menu = lab.window->MenuOf(second);
        emit menu->aboutToShow();
        QAction* remove = nullptr;
        for (QAction* action : menu->actions())
            remove = action->text() == QStringLiteral("Remove") ? action : remove;
        QVERIFY(remove != nullptr && !remove->isEnabled());
    }

    // With one board the window is that board's window as it always was;
    // another board is added from the port panel's menu or Ctrl+Shift+N.
    void oneBoardAsAlwaysThenAnother() {
        Lab lab(2);
        QVERIFY(lab.sims[1]->Start());
        QVERIFY(lab.sims[0]->Start());
        QVERIFY(lab.window->AddBoard(SimName(1)));
        lab.window->show();
        QVERIFY(lab.Ready(0));
        const CPulsaverdeDlg model(nullptr, CPulsaverdeDlg::NoPort());
        QVERIFY(lab.window->Bar()->isHidden());
        QCOMPARE(lab.window->windowTitle(), model.windowTitle());
        QCOMPARE(lab.window->size(), model.size());
        QCOMPARE(lab.window->minimumSize(), model.minimumSize());
        QCOMPARE(lab.window->CurrentWindow()->geometry(), QRect(QPoint(0, 0), model.size()));

        // The port panel's context menu offers "Add board...".
        QStringList offered;
        QTimer::singleShot(0, [&offered] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (const QAction* action : menu->actions())
                    offered << action->text();
                menu->close();
            }
        });
        CPulsaverdeDlg* first = lab.window->CurrentWindow();
        const QPoint onPortList =
            first->GetDlgItem(MainDlg::IDC_PORT)->geometry().center() + QPoint(0, 20);
        QContextMenuEvent context(QContextMenuEvent::Mouse, onPortList,
                                  first->mapToGlobal(onPortList));
        QApplication::sendEvent(first, &context);
        QCOMPARE(offered, QStringList{QStringLiteral("Add board...")});

        // Ctrl+Shift+N asks for the port and a name; a port in use is refused.
        QStringList ports;
        QString port = SimName(1);
        m_prompts->onDialog = [&ports, &port](QDialog& dialog) {
            auto* add = qobject_cast<AddBoardDialog*>(&dialog);
            if (add == nullptr)
                return int(QDialog::Rejected);
            for (int i = 0; i < add->PortBox()->count(); ++i)
                ports << add->PortBox()->itemText(i);
            add->PortBox()->setEditText(port);
            add->NameBox()->setText(QStringLiteral("right"));
            return int(QDialog::Accepted);
        };
        QApplication::setActiveWindow(lab.window.get());
        QVERIFY(QTest::qWaitForWindowActive(lab.window.get()));
        QTest::keyClick(lab.window.get(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(m_prompts->dialogTitles, QStringList{QStringLiteral("Add board")});
        // The ports no board uses come first.
        QVERIFY2(
            ports.contains(SimName(1)) && ports.indexOf(SimName(2)) < ports.indexOf(SimName(1)),
            qPrintable(ports.join(u' ')));
        QCOMPARE(m_prompts->boxes.size(), 1);
        QVERIFY(m_prompts->boxes[0].text.contains(QStringLiteral("SIM1 is the port of")));
        QCOMPARE(lab.rack.Count(), 1);

        port = SimName(2);
        lab.window->AddBoardAction()->trigger();
        QCOMPARE(lab.rack.Count(), 2);
        Instrument* added = lab.Board(1);
        QCOMPARE(added->Name(), QStringLiteral("right"));
        QVERIFY(lab.Ready(1));
        // Shown at once, the bar above the board's window, which kept its size.
        QCOMPARE(lab.window->CurrentBoard(), added);
        QVERIFY(lab.window->Bar()->isVisible());
        const int bar = lab.window->Bar()->height();
        QVERIFY(bar > 0);
        QCOMPARE(lab.window->CurrentWindow()->height(), model.height());
        QCOMPARE(lab.window->height(), model.height() + bar);
        QCOMPARE(lab.window->CurrentWindow()->y(), bar);
    }

    // A board a script adds gets its entry and its window; the window shows
    // the script's connect and disconnect as its own, and the board goes when
    // the script removes it.
    void boardsAScriptAddsAndDrives() {
        Lab lab(2);
        QVERIFY(lab.sims[0]->Start() && lab.sims[1]->Start());
        QVERIFY(lab.window->AddBoard(SimName(1)));
        lab.window->show();
        QVERIFY(lab.Ready(0));
        // As the automation interface adds one: into the rack, then connected.
        Instrument* added = lab.rack.Add(QStringLiteral("script"));
        QVERIFY(added != nullptr);
        CPulsaverdeDlg* shown = lab.window->WindowOf(added);
        QVERIFY(shown != nullptr);
        QCOMPARE(lab.window->CurrentBoard(), lab.Board(0));
        QVERIFY(lab.window->Bar()->isVisible());
        QCOMPARE(shown->Item<QComboBox>(MainDlg::IDC_PORT)->currentText(), QStringLiteral("NONE"));
        QVERIFY(!added->Link().IsConnecting());
        added->Link().portName = SimName(2);
        added->Link().Connect();
        QVERIFY(lab.Ready(1));
        QCOMPARE(shown->Item<QComboBox>(MainDlg::IDC_PORT)->currentText(), SimName(2));
        QCOMPARE(shown->Item<QLabel>(MainDlg::IDC_FIRMWARE)->text(), QStringLiteral("20230317"));
        QTRY_VERIFY_WITH_TIMEOUT(
            lab.window->Bar()->Button(added)->text() == QStringLiteral("script\nconnected"), 2000);
        // Its window's commands reach its wire.
        lab.Choose(1);
        QTest::mouseClick(shown->ControlPage()->Item<QPushButton>(ControlPageIds::kOnOffButton[2]),
                          Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(lab.sims[1]->IsChannelRunning(2), 5000);
        QVERIFY(!lab.sims[0]->IsChannelRunning(2));

        // The script's disconnect: the panel goes back to no board.
        added->Link().Disconnect();
        QVERIFY(lab.sims[1]->WaitForReceived(QStringLiteral("POFF"), 5000));
        QCOMPARE(shown->Item<QComboBox>(MainDlg::IDC_PORT)->currentText(), QStringLiteral("NONE"));
        QCOMPARE(shown->Item<QLabel>(MainDlg::IDC_FIRMWARE)->text(), QString());
        QVERIFY(!shown->ControlPage()->GetDlgItem(ControlPageIds::kOnOffButton[2])->isEnabled());
        QCOMPARE(shown->StatusText(CPulsaverdeDlg::kMessagePane),
                 QStringLiteral("SIM2 was disconnected"));
        QVERIFY(lab.Board(0)->Link().IsConnected());

        QPointer<CPulsaverdeDlg> gone = shown;
        lab.rack.Remove(added);
        QVERIFY(gone.isNull());
        QCOMPARE(lab.window->CurrentBoard(), lab.Board(0));
        QVERIFY(lab.window->Bar()->isHidden());
    }

    // Each board keeps its own Control and Timer values and slot kinds, and
    // gets them back by its identity whatever its place; limits and alarm
    // rules set in a board's Safety view are that board's.
    void eachBoardKeepsItsOwnValues() {
        QString identity[2];
        {
            Lab lab(2);
            QVERIFY(lab.Start());
            const int frequency[2] = {140, 160};
            const int amplitude[2] = {200, 180};
            const int onSeconds[2] = {7, 9};
            const SensorKind kind[2] = {SensorKind::Pressure, SensorKind::LiquidFlow};
            const double high[2] = {0.9, 0.5};
            for (int i = 0; i < 2; ++i) {
                lab.Choose(i);
                CPulsaverdeDlg* shown = lab.WindowOf(i);
                identity[i] = shown->SettingsBoard();
                QCOMPARE(identity[i], lab.Board(i)->SettingsIdentity());
                // As the user drags the rows' track bars.
                shown->ControlPage()
                    ->Item<QSlider>(ControlPageIds::kFrequencyTrackBar[0])
                    ->setValue(frequency[i]);
                shown->ControlPage()
                    ->Item<QSlider>(ControlPageIds::kAmplitudeTrackBar[0])
                    ->setValue(amplitude[i]);
                QCOMPARE(shown->ControlPage()->Frequency(0), frequency[i]);
                shown->TimerPage()->m_onTimePicker[0]->setTime(QTime(0, 0, onSeconds[i]));
                PickEntry(shown->Item<QComboBox>(MainDlg::kSlotKindIds[0]), int(kind[i]));
                QCOMPARE(shown->slotKind[0], kind[i]);

                shown->Safety()->ShowSafetyView();
                SafetyView* view = shown->Safety()->View();
                const int pressureRow = int(SensorKind::Pressure) - 1;
                auto* action =
                    qobject_cast<QComboBox*>(view->RuleTable()->cellWidget(pressureRow, 4));
                QVERIFY(action != nullptr);
                const int allBoards = action->findText(QStringLiteral("all boards off"));
                QCOMPARE(allBoards, int(AlarmAction::AllBoardsOff));
                action->setCurrentIndex(i == 0 ? allBoards : int(AlarmAction::Warn));
                view->RuleTable()->item(pressureRow, 1)->setText(QString::number(high[i]));
                QCOMPARE(view->ApplyAlarms(), QString());
                view->close();
            }
            QVERIFY(identity[0] != identity[1]);
            for (int i = 0; i < 2; ++i) {
                AlarmSettings alarms;
                LoadAlarmSettings(alarms, identity[i]);
                const AlarmRule& rule = alarms.rules[int(SensorKind::Pressure)];
                QVERIFY(rule.hasHigh);
                QCOMPARE(rule.high, high[i]);
                QCOMPARE(rule.action, i == 0 ? AlarmAction::AllBoardsOff : AlarmAction::Warn);
                QCOMPARE(lab.Board(i)->Alarms().Settings().rules[int(SensorKind::Pressure)].high,
                         high[i]);
            }
        }
        // The boards come back the other way round.
        Lab lab(2);
        QVERIFY(lab.Start({}, {2, 1}));
        for (int i = 0; i < 2; ++i) {
            Instrument* board = lab.Board(i);
            CPulsaverdeDlg* shown = lab.window->WindowOf(board);
            const int was = board->Link().portName == SimName(1) ? 0 : 1;
            QCOMPARE(shown->SettingsBoard(), identity[was]);
            // The values the board was given before it was known go out
            // again as its own within the window's one-second loop.
            QTRY_COMPARE_WITH_TIMEOUT(shown->ControlPage()->Frequency(0), was == 0 ? 140 : 160,
                                      3000);
            QTRY_COMPARE_WITH_TIMEOUT(shown->ControlPage()->Amplitude(0), was == 0 ? 200 : 180,
                                      3000);
            QCOMPARE(shown->TimerPage()->OnDuration(0), was == 0 ? 7 : 9);
            const SensorKind kind = was == 0 ? SensorKind::Pressure : SensorKind::LiquidFlow;
            QCOMPARE(shown->slotKind[0], kind);
            QCOMPARE(shown->Item<QComboBox>(MainDlg::kSlotKindIds[0])->currentIndex(), int(kind));
            // The slot's stream is on again on its board.
            QTRY_VERIFY_WITH_TIMEOUT(lab.SimOf(board).IsStreamOn(int(kind)), 5000);
            QCOMPARE(board->Alarms().Settings().rules[int(SensorKind::Pressure)].high,
                     was == 0 ? 0.9 : 0.5);
        }
    }
};

QTEST_MAIN(TestLabWindow)
#include "tst_lab_window.moc"
