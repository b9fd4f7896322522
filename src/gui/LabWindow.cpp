/*
 * Holds one CPulsaverdeDlg per board as a child, shows one at a time and puts the bar of boards
 * above it once there are two. The rack drives the list: its boardAdded and boardRemoved signals
 * bring and take away the windows, also when this window asked for the change. Sizes flow both
 * ways: Place fits the shown window into this one, Follow fits this one to the shown window, and
 * m_placing and m_following keep the two from setting each other off. Closing asks the boards
 * first and shuts them down only if none refuses.
 */
#include "gui/LabWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QInputDialog>
#include <QMenu>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "core/BoardRack.h"
#include "core/Instrument.h"
#include "gui/AddBoardDialog.h"
#include "gui/BoardBar.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/GraphPage.h"
#include "gui/pages/ProtocolPage.h"
#include "gui/safety/SafetyControls.h"
#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/UserPrompts.h"
#include "link/PortNames.h"

LabWindow::LabWindow(BoardRack& rack, QWidget* parent) : QDialog(parent), m_rack(rack) {
    // As the board's own window was when it stood alone.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(CDialogTemplate::DialogFont());

    m_addAction = new QAction(tr("Add board..."), this);
    m_addAction->setObjectName(QStringLiteral("addBoardAction"));
    m_addAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    m_addAction->setShortcutContext(Qt::WindowShortcut);
    m_addAction->setToolTip(tr("Another board on another port, with its own window here (%1)")
                                .arg(m_addAction->shortcut().toString(QKeySequence::NativeText)));
    connect(m_addAction, &QAction::triggered, this, &LabWindow::OnAddBoard);
    addAction(m_addAction);

    m_bar = new BoardBar(this);
    m_bar->SetAddAction(m_addAction);
    m_bar->hide();
    connect(m_bar, &BoardBar::boardChosen, this, &LabWindow::ShowBoard);
    connect(m_bar, &BoardBar::rowsChanged, this, [this] {
        Follow();
        Place();
    });

    connect(&m_rack, &BoardRack::boardAdded, this, &LabWindow::OnBoardAdded);
    connect(&m_rack, &BoardRack::boardRemoved, this, &LabWindow::OnBoardRemoved);
    // Boards already in the rack send no signal any more, so they are taken over by hand. This
    // comes last because OnBoardAdded needs the action and the bar.
    for (Instrument* board : m_rack.Boards())
        OnBoardAdded(board);
}

LabWindow::~LabWindow() {
    // The windows go before the cores they show.
    for (const Panel& panel : m_panels)
        delete panel.window;
    m_panels.clear();
}

Instrument* LabWindow::AddBoard(const QString& port, const QString& name, QString* error) {
    auto fail = [error](const QString& why) -> Instrument* {
        if (error)
            *error = why;
        return nullptr;
    };
    const QString wanted = port.trimmed();
    if (wanted.isEmpty() && m_rack.Count() > 0)
        return fail(tr("Choose the port of the board to add."));
    for (const Panel& panel : m_panels) {
        // Port names are compared without regard to case, so "com3" is refused while a board has
        // "COM3". Boards without a port clash with nothing.
        const QString used = panel.board->Link().portName;
        if (!wanted.isEmpty() && used.compare(wanted, Qt::CaseInsensitive) == 0)
            return fail(tr("%1 is the port of \"%2\" already.").arg(wanted, panel.board->Name()));
    }
    // OnBoardAdded gets only the board, so the port is handed to it through m_pendingPort. This
    // needs the slot to run within Add; cleared afterwards, the port cannot reach a board added by
    // other means.
    m_pendingPort = wanted;
    Instrument* board = m_rack.Add(name, error);
    m_pendingPort.clear();
    return board;
}

void LabWindow::OnBoardAdded(Instrument* board) {
    const bool first = m_panels.empty();
    // The first board without a port given connects to the remembered one,
    // as the program always has; a later one only where it is told to.
    const QString port =
        !m_pendingPort.isEmpty() ? m_pendingPort : (first ? QString() : CPulsaverdeDlg::NoPort());
    auto* window = new CPulsaverdeDlg(this, port, board);
    // A child now, hidden until it is the board shown (not shown along with
    // the window).
    window->setWindowFlags(Qt::Widget);
    window->hide();
    // Its chart's picture (the largest part of a board's window) is made
    // once the user first looks at the board.
    if (!first)
        window->GraphPage()->SetStepping(false);
    window->installEventFilter(this);
    if (first) {
        setWindowTitle(window->windowTitle());
        setWindowIcon(window->windowIcon());
    }
    // What was set on this window before the board came is passed on here; the setters themselves
    // reach only the windows that exist when they are called.
    if (!m_moduleFolders.isEmpty())
        window->UseModulesFrom(m_moduleFolders);
    window->Safety()->SetAllOff([this] { AllOff(); });
    if (m_apiTurn)
        window->Safety()->SetApiSwitch(m_apiIsOn, m_apiTurn);
    if (m_labOpen)
        window->Safety()->SetLabOpener(m_labOpen);
    window->AddPortPanelAction(m_addAction);
    QMenu* menu = MakeMenu(board);
    // The panel and the bar's entry must exist before ShowBoard, which looks the board up in both.
    m_panels.push_back({board, window, menu});
    m_bar->AddBoard(board, menu);
    if (m_current == nullptr)
        ShowBoard(board);
    UpdateBoards();
}

QMenu* LabWindow::MakeMenu(Instrument* board) {
    auto* menu = new QMenu(this);
    menu->addAction(tr("Rename..."), this, [this, board] { OnRename(board); });
    QAction* disconnect = menu->addAction(tr("Disconnect"), this, [this, board] {
        if (CPulsaverdeDlg* window = WindowOf(board))
            window->DisconnectBoard();
    });
    // Later: the menu that asks is gone with the board.
    QAction* remove = menu->addAction(tr("Remove"));
    connect(
        remove, &QAction::triggered, this, [this, board] { OnRemove(board); },
        Qt::QueuedConnection);
    menu->addSeparator();
    menu->addAction(tr("All off (this board)"), this, [board] {
        board->Gate().AllOff(CommandSource::Manual, tr("All off of this board"));
    });
    connect(menu, &QMenu::aboutToShow, this, [this, board, disconnect, remove] {
        disconnect->setEnabled(!board->Link().portName.isEmpty());
        remove->setEnabled(m_rack.Count() > 1);
    });
    return menu;
}

void LabWindow::OnBoardRemoved(Instrument* board) {
    const auto it = std::find_if(m_panels.begin(), m_panels.end(),
                                 [board](const Panel& p) { return p.board == board; });
    if (it == m_panels.end())
        return;
    const Panel panel = *it;
    m_panels.erase(it);
    // Its values stay with the board's identity; the rack switches it off.
    panel.window->SaveBoardSettings();
    m_bar->RemoveBoard(board);
    panel.menu->deleteLater();
    // The next board is shown before the old window is deleted. m_current is cleared first, so
    // ShowBoard finds no window before it and this window takes the next one's size.
    if (m_current == board) {
        m_current = nullptr;
        if (!m_panels.empty())
            ShowBoard(m_panels.front().board);
    }
    delete panel.window;
    UpdateBoards();
}

void LabWindow::UpdateBoards() {
    // Just the first board's window remembers its port. If the first of three boards is removed,
    // the second takes over that role.
    for (const Panel& panel : m_panels)
        panel.window->SetRemembersPort(panel.board == m_panels.front().board);
    const bool several = m_panels.size() > 1;
    // isHidden tells the bar's own setting even while this window is not yet shown, when isVisible
    // would be false. The two cases to change are a hidden bar with several boards and an unhidden
    // one with a single board.
    if (m_bar->isHidden() == several)
        m_bar->setVisible(several);
    WidenForBar();
    Follow();
    Place();
}

void LabWindow::WidenForBar() {
    // Wider, while the screen has room, so that the boards fit in one row;
    // beyond that they wrap into more.
    const int oneRow = m_bar->isHidden() ? 0 : m_bar->sizeHint().width();
    if (oneRow <= width() || isMaximized() || isFullScreen())
        return;
    const QScreen* screen = this->screen();
    const int room = screen != nullptr
                         ? screen->availableGeometry().width() - (frameGeometry().width() - width())
                         : oneRow;
    // Never narrower than now. At 800 wide with a bar needing 1000, room for 1200 gives 1000, and
    // room for 900 gives 900 with the bar wrapped.
    resize(std::max(width(), std::min(oneRow, room)), height());
}

const LabWindow::Panel* LabWindow::PanelOf(const Instrument* board) const {
    for (const Panel& panel : m_panels) {
        if (panel.board == board)
            return &panel;
    }
    return nullptr;
}

CPulsaverdeDlg* LabWindow::WindowOf(const Instrument* board) const {
    const Panel* panel = PanelOf(board);
    return panel ? panel->window : nullptr;
}

QMenu* LabWindow::MenuOf(const Instrument* board) const {
    const Panel* panel = PanelOf(board);
    return panel ? panel->menu : nullptr;
}

Instrument* LabWindow::CurrentBoard() const {
    return m_current;
}

CPulsaverdeDlg* LabWindow::CurrentWindow() const {
    return WindowOf(m_current);
}

void LabWindow::ShowBoard(Instrument* board) {
    CPulsaverdeDlg* window = WindowOf(board);
    if (window == nullptr)
        return;
    m_bar->SetCurrent(board);
    if (board == m_current)
        return;
    CPulsaverdeDlg* before = CurrentWindow();
    m_current = board;
    // The first board's window gives the window its size; a board shown
    // later takes the size the window has.
    if (before == nullptr)
        Follow();
    Place();
    window->show();
    // Turns on the chart that OnBoardAdded left off; it is not turned off again when another board
    // is shown.
    window->GraphPage()->SetStepping(true);
    if (before != nullptr)
        before->hide();
    Follow();
    if (isActiveWindow())
        window->setFocus();
}

int LabWindow::BarHeight() const {
    return m_bar->isHidden() ? 0 : m_bar->heightForWidth(width());
}

void LabWindow::Place() {
    CPulsaverdeDlg* window = CurrentWindow();
    if (window == nullptr)
        return;
    const int bar = BarHeight();
    if (!m_bar->isHidden())
        m_bar->setGeometry(0, 0, width(), bar);
    // Keeps eventFilter from answering this resize with Follow, which would take the size just
    // given for one the window chose itself.
    m_placing = true;
    window->setGeometry(0, bar, width(), height() - bar);
    m_placing = false;
    // The board's window keeps at least its least size: the window grows.
    if (window->size() != QSize(width(), height() - bar))
        Follow();
}

// The reverse of Place: this window takes its size from the shown one plus the bar. A window of
// 800 by 600 under a bar of 30 makes it 800 by 630.
void LabWindow::Follow() {
    CPulsaverdeDlg* window = CurrentWindow();
    if (window == nullptr || m_following)
        return;
    // resize can bring a resizeEvent before it returns; the flag stops that event from calling
    // Place, and Place from coming back here.
    m_following = true;
    const int bar = BarHeight();
    const QSize least(window->minimumWidth(), window->minimumHeight() + bar);
    // Set ahead of resize: the old minimum would keep this window from shrinking once the bar or a
    // banner is gone.
    if (minimumSize() != least)
        setMinimumSize(least);
    const QSize wanted(window->width(), window->height() + bar);
    const bool grown = wanted.height() > height() || wanted.width() > width();
    if (size() != wanted)
        resize(wanted);
    m_following = false;
    if (grown && m_placed)
        PlaceOnScreen(false);
}

void LabWindow::PlaceOnScreen(bool bottomRight) {
    const QScreen* screen = this->screen();
    if (screen == nullptr || isMaximized() || isFullScreen())
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    if (bottomRight) {
        move(BottomRightPlacement(area, frame.size()));
        return;
    }
    // Grown for the bar or a banner: still whole on the screen.
    const QPoint inside(
        std::max(area.x(), std::min(frame.x(), area.right() + 1 - frame.width())),
        std::max(area.y(), std::min(frame.y(), area.bottom() + 1 - frame.height())));
    // right() and bottom() are the last pixels inside, hence the + 1: on an area 1920 wide from x
    // 0, a frame of 800 is held at x 1120 at most. For a frame larger than the area the outer max
    // wins, so its top left corner stays in view.
    if (inside != frame.topLeft())
        move(inside);
}

void LabWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!m_following)
        Place();
}

bool LabWindow::event(QEvent* event) {
    // A board's window changed its least size (its alarm banner came or went).
    if (event->type() == QEvent::LayoutRequest)
        Follow();
    return QDialog::event(event);
}

// Catches a shown window that changed its own size. Windows of other boards are ignored, and the
// event goes on to its window as usual.
bool LabWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && !m_placing && CurrentWindow() != nullptr &&
        watched == CurrentWindow())
        Follow();
    return QDialog::eventFilter(watched, event);
}

void LabWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_placed) {
        m_placed = true;
        // The entries' sizes are their styled ones from now on.
        WidenForBar();
        Place();
        PlaceOnScreen(true);
        // The frame is known only once the window manager has decorated the window.
        QTimer::singleShot(0, this, [this] { PlaceOnScreen(true); });
    }
    if (CPulsaverdeDlg* window = CurrentWindow())
        window->setFocus();
}

void LabWindow::OnAddBoard() {
    if (m_rack.Count() >= BoardRack::kMaxBoards) {
        Prompts().MessageBox(
            this,
            tr("At most %1 boards can be connected; remove one first.").arg(BoardRack::kMaxBoards),
            tr("Add board"), QMessageBox::Warning, QMessageBox::Ok);
        return;
    }
    // The ports no board uses yet first.
    QStringList free;
    QStringList used;
    for (const QString& port : AvailablePortNames()) {
        const bool taken = std::any_of(m_panels.begin(), m_panels.end(), [&port](const Panel& p) {
            return p.board->Link().portName.compare(port, Qt::CaseInsensitive) == 0;
        });
        (taken ? used : free) << port;
    }
    // The dialog preselects the first port, so a free one is offered when there is any. Used ports
    // stay in the list, but AddBoard turns them down.
    AddBoardDialog dialog(free + used, this);
    if (Prompts().RunDialog(dialog) != QDialog::Accepted)
        return;
    QString error;
    Instrument* board = AddBoard(dialog.Port(), dialog.Name(), &error);
    if (board == nullptr)
        Prompts().MessageBox(this, error, tr("Add board"), QMessageBox::Warning, QMessageBox::Ok);
    else
        ShowBoard(board);
}

void LabWindow::OnRename(Instrument* board) {
    if (PanelOf(board) == nullptr)
        return;
    QInputDialog ask(this);
    ask.setWindowTitle(tr("Rename board"));
    ask.setLabelText(tr("The name of the board \"%1\" (kept for this board wherever it "
                        "is plugged in):")
                         .arg(board->Name()));
    ask.setTextValue(board->Name());
    if (Prompts().RunDialog(ask) != QDialog::Accepted)
        return;
    QString error;
    if (!m_rack.Rename(board, ask.textValue().trimmed(), &error))
        Prompts().MessageBox(this, error, tr("Rename board"), QMessageBox::Warning,
                             QMessageBox::Ok);
}

void LabWindow::OnRemove(Instrument* board) {
    CPulsaverdeDlg* window = WindowOf(board);
    // Runs queued, after the menu's action has returned, so the board may be gone or the last one
    // by now.
    if (window == nullptr || m_rack.Count() <= 1)
        return;
    const QMessageBox::StandardButton answer = Prompts().MessageBox(
        this,
        tr("Remove \"%1\"? Everything on it is switched off and its port closed.")
            .arg(board->Name()),
        tr("Remove board"), QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
    // The window is asked only after a Yes, since || stops at the first true part; its refusal
    // also keeps the board.
    if (answer != QMessageBox::Yes || !window->ConfirmClose())
        return;
    // The rest comes back through boardRemoved: OnBoardRemoved drops the panel, the menu and the
    // window.
    m_rack.Remove(board);
}

// Reached from the safety controls of each board's window and acts on the whole rack, while the
// menu's All off goes through one board's gate.
void LabWindow::AllOff() {
    m_rack.AllOff(CommandSource::Manual, SafetyControls::AllOffReason());
}

void LabWindow::UseModulesFrom(const QStringList& folders) {
    m_moduleFolders = folders;
    for (const Panel& panel : m_panels)
        panel.window->UseModulesFrom(folders);
}

void LabWindow::SetApiSwitch(std::function<bool()> isOn, std::function<QString(bool)> turn) {
    m_apiIsOn = std::move(isOn);
    // m_apiTurn also serves as the sign that a switch was set: OnBoardAdded passes both functions
    // on only when it is not empty.
    m_apiTurn = std::move(turn);
    for (const Panel& panel : m_panels)
        panel.window->Safety()->SetApiSwitch(m_apiIsOn, m_apiTurn);
}

void LabWindow::SetLabOpener(std::function<void()> open) {
    m_labOpen = std::move(open);
    for (const Panel& panel : m_panels)
        panel.window->Safety()->SetLabOpener(m_labOpen);
}

void LabWindow::closeEvent(QCloseEvent* event) {
    // Every board's unsaved protocol is asked about before anything is switched off.
    for (const Panel& panel : m_panels) {
        // Once OnClose has begun there is nothing left to ask, so a further close event is
        // accepted without questions.
        if (m_closing)
            break;
        // The board asked about is the one shown.
        if (panel.window->ProtocolPage()->IsModified())
            ShowBoard(panel.board);
        // One refusal ends the loop and cancels the close for all boards, with OnClose not yet
        // called for any.
        if (!panel.window->ConfirmClose()) {
            event->ignore();
            return;
        }
    }
    OnClose();
    event->accept();
}

void LabWindow::OnClose() {
    if (m_closing)
        return;
    // Set before the windows close, so a call that comes back here meanwhile returns at once and
    // no board is closed twice.
    m_closing = true;
    for (const Panel& panel : m_panels)
        panel.window->OnClose();
    QDialog::done(QDialog::Rejected);
}
