/*
 * Edits, checks and runs a protocol, a tree of steps held in m_protocol; the step list, the form
 * and the JSON text are views of it. An edit is made on a copy and handed to Edit, which pushes it
 * on the undo stack; from there ApplyEdit stores it and refreshes the views, and Recheck renews
 * the findings that decide whether Start is enabled. During a run the runner's signals drive the
 * highlight and the run box, and edits are refused. InitDialog must build the controls first;
 * until then the refreshing methods return early.
 */
#include "gui/pages/ProtocolPage.h"

#include <QAction>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QUndoStack>

#include "board/ICommandGate.h"
#include "gui/pages/ProtocolPageIds.h"
#include "gui/pages/protocol/ProtocolEdit.h"
#include "gui/pages/protocol/StepForm.h"
#include "gui/widgets/UserPrompts.h"
#include "protocol/ProtocolFile.h"

using namespace ProtocolPageIds;

namespace {

constexpr int kColumnStep = 0;
constexpr int kColumnValues = 1;
constexpr int kColumnCheck = 2;
// Each row keeps its StepPath under this role in the step column. A path survives the rebuilding
// of rows and the moving of steps in their vectors, where a pointer would not.
constexpr int kPathRole = Qt::UserRole;
// The run clocks show whole seconds, so five refreshes a second keep them at most about 0.2 s
// behind.
constexpr int kRunDisplayMs = 200;

// What Add offers: every kind of step, a ramp of each quantity, and the
// switch-off of every channel the protocol has switched on.
struct AddChoice {
    // Serves as the entry in the list and as the undo text, as in "Add ramp amplitude".
    const char* name;
    ProtocolStep::Type type;
    ProtocolStep::RampOf rampOf = ProtocolStep::RampOf::Frequency;
};
// The list box is filled in this order and its current index is used directly as an index here, so
// the two must stay in step.
constexpr AddChoice kAddChoices[] = {
    {"set", ProtocolStep::Type::Set},
    {"ramp", ProtocolStep::Type::Ramp},
    {"ramp amplitude", ProtocolStep::Type::Ramp, ProtocolStep::RampOf::Amplitude},
    {"ramp regulation target", ProtocolStep::Type::Ramp, ProtocolStep::RampOf::RegulationTarget},
    {"wait", ProtocolStep::Type::Wait},
    {"waitUntil", ProtocolStep::Type::WaitUntil},
    {"repeat", ProtocolStep::Type::Repeat},
    {"note", ProtocolStep::Type::Note},
    {"ask", ProtocolStep::Type::Ask},
    {"all off", ProtocolStep::Type::Set},
};
// Taken from the table's size, so "all off" must stay the last entry: ten entries make it index 9.
// It shares its type with "set", and only this index tells them apart.
constexpr int kAllOffChoice = static_cast<int>(std::size(kAddChoices)) - 1;

// Only the values column is edited in place; the others are computed.
class ReadOnlyDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // A tree item's editable flag covers its whole row, so the columns that must not be edited are
    // closed here: with no editor returned, the view opens none.
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&,
                          const QModelIndex&) const override {
        return nullptr;
    }
};

// The list of kinds to add: an entry chosen from its open list adds a step;
// the wheel, the arrow keys and typing only change the kind shown, so a
// clumsy scroll over it adds nothing.
class AddKindBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    // True right after the open list closed, for the choice it emits.
    bool ChosenFromList() const { return m_listClosed; }
    void hidePopup() override {
        QComboBox::hidePopup();
        // The choice comes at once after the list closes; Escape brings none.
        m_listClosed = true;
        // The zero timer fires once control is back in the event loop. The activated signal that
        // follows the closing in the same call still sees the flag set; a later wheel or key
        // change does not.
        QTimer::singleShot(0, this, [this] { m_listClosed = false; });
    }

private:
    // True from the closing of the list until the next pass of the event loop.
    bool m_listClosed = false;
};

// A new step that checks clean on a board with the usual drivers.
ProtocolStep DefaultStep(ProtocolStep::Type type) {
    // Fields not set below keep the defaults of ProtocolStep. NewSteps then overrides the channel
    // and the ramped quantity where the protocol gives better values.
    ProtocolStep step;
    step.type = type;
    switch (type) {
        case ProtocolStep::Type::Set:
            step.channel = 1;
            step.on = true;
            break;
        case ProtocolStep::Type::Ramp:
            step.channel = 1;
            // The same 100 to 200 is used for each ramped quantity, since NewSteps sets rampOf
            // only after this.
            step.from = 100;
            step.to = 200;
            step.durationMs = 10000;
            break;
        case ProtocolStep::Type::Wait:
            step.durationMs = 1000;
            break;
        case ProtocolStep::Type::WaitUntil:
            step.condition.quantity = SensorKind::LiquidFlow;
            step.condition.low = 100;
            step.timeoutMs = 30000;
            break;
        case ProtocolStep::Type::Repeat:
            step.count = 2;
            // A repeat starts with one step in it, so a new one is two rounds of a 1000 ms wait.
            // The recursion ends there, because a wait has no steps of its own.
            step.steps.push_back(DefaultStep(ProtocolStep::Type::Wait));
            break;
        case ProtocolStep::Type::Note:
            step.text = QStringLiteral("Note");
            break;
        case ProtocolStep::Type::Ask:
            step.text = QStringLiteral("Continue?");
            break;
    }
    return step;
}

// Formats milliseconds as h:mm:ss, dropping the part of a second; callers that need rounding up
// add 999 first. 3725000 ms gives 1:02:05. Negative times show as 0:00:00, and hours run on past
// 24.
QString Clock(qint64 ms) {
    const qint64 s = std::max<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Paths count from 0 and the user's numbers from 1: path {1, 0} reads "2.1", the first step inside
// the second.
QString PathNumber(const StepPath& path) {
    QStringList numbers;
    for (int index : path)
        numbers << QString::number(index + 1);
    return numbers.join(QLatin1Char('.'));
}

// Every step in the order a run meets it first, with its path.
void Flatten(const std::vector<ProtocolStep>& steps, const StepPath& parent,
             QList<std::pair<StepPath, const ProtocolStep*>>& out) {
    for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
        StepPath path = parent;
        path.append(i);
        // The pointers reach into the caller's vectors and hold only while those are unchanged. A
        // step is listed before its children, so list order is also the order of the rows.
        out.append({path, &steps[static_cast<std::size_t>(i)]});
        Flatten(steps[static_cast<std::size_t>(i)].steps, path, out);
    }
}

// Tells whether the step's channel field means anything. A ramp of the regulation target and a set
// of another target have no output channel to carry over to a new step.
bool ActsOnChannel(const ProtocolStep& step) {
    return (step.type == ProtocolStep::Type::Set && step.target == ProtocolStep::Target::Channel) ||
           (step.type == ProtocolStep::Type::Ramp &&
            step.rampOf != ProtocolStep::RampOf::RegulationTarget);
}

// An empty result means the dialog was cancelled; OnLoad and OnSave then do nothing.
QString ChooseFile(QWidget* owner, bool save) {
    const QString filter = QStringLiteral("Protocols (*.json);;All files (*)");
    return save ? QFileDialog::getSaveFileName(owner, QStringLiteral("Save protocol"), {}, filter)
                : QFileDialog::getOpenFileName(owner, QStringLiteral("Load protocol"), {}, filter);
}

}  // namespace

CProtocolPage::CProtocolPage(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent), m_undo(new QUndoStack(this)) {
    // The stack's clean state stands for "same as the file", so undoing back to the saved state
    // also clears the modified mark.
    connect(m_undo, &QUndoStack::cleanChanged, this,
            [this](bool clean) { emit modifiedChanged(!clean); });
}

// Takes the page out of the signal paths before its members go. The body runs while the page is
// still whole; what is left connected after it could call into a half-destroyed object.
CProtocolPage::~CProtocolPage() {
    // The stack goes with the QObject children, after this page is no longer one.
    disconnect(m_undo, nullptr, this, nullptr);
    // Closes an open question without answering it, so the callback is not run during destruction.
    CancelAsk();
    if (m_runner != nullptr) {
        // Disconnected before Abort, or the finished signal would bring OnRunFinished to redraw a
        // page that is being torn down.
        disconnect(m_runner, nullptr, this, nullptr);
        // The runner would ask a page that is gone; a run without its page stops safely.
        if (m_runner->IsActive())
            m_runner->Abort(QStringLiteral("The Protocol page closed."));
    }
}

// Places the controls and wires them up. Positions are in dialog units of the template, and the
// ids given to Place are what GetDlgItem and Item look up later, so a control must be placed
// before any method asks for it.
void CProtocolPage::InitDialog() {
    auto* create =
        m_template.Place(new QPushButton(QStringLiteral("New"), this), kNew, 7, 7, 36, 14);
    connect(create, &QPushButton::clicked, this, &CProtocolPage::OnNew);
    auto* load =
        m_template.Place(new QPushButton(QStringLiteral("Load..."), this), kLoad, 46, 7, 40, 14);
    connect(load, &QPushButton::clicked, this, &CProtocolPage::OnLoad);
    auto* save =
        m_template.Place(new QPushButton(QStringLiteral("Save..."), this), kSave, 89, 7, 40, 14);
    connect(save, &QPushButton::clicked, this, &CProtocolPage::OnSave);
    auto* undo =
        m_template.Place(new QPushButton(QStringLiteral("Undo"), this), kUndo, 132, 7, 34, 14);
    auto undoEdit = [this] {
        // The shortcut action shares this handler and is not disabled with the button, so the
        // running check has to be made here as well.
        if (!Running())
            m_undo->undo();
    };
    auto redoEdit = [this] {
        if (!Running())
            m_undo->redo();
    };
    connect(undo, &QPushButton::clicked, this, undoEdit);
    auto* redo =
        m_template.Place(new QPushButton(QStringLiteral("Redo"), this), kRedo, 169, 7, 34, 14);
    connect(redo, &QPushButton::clicked, this, redoEdit);
    // The stack's position changes on a push, an undo and a redo, and each can change what the two
    // buttons may do.
    connect(m_undo, &QUndoStack::indexChanged, this, &CProtocolPage::UpdateButtons);
    undo->setToolTip(QStringLiteral("Undoes the last edit (Ctrl+Z)."));
    redo->setToolTip(QStringLiteral("Does the undone edit again (Ctrl+Shift+Z)."));
    // The keys work anywhere on the page; a field being typed in undoes its own text first.
    auto* undoKey = new QAction(this);
    undoKey->setShortcut(QKeySequence::Undo);
    undoKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(undoKey, &QAction::triggered, this, undoEdit);
    addAction(undoKey);
    auto* redoKey = new QAction(this);
    redoKey->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    redoKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(redoKey, &QAction::triggered, this, redoEdit);
    addAction(redoKey);
    auto* json =
        m_template.Place(new QPushButton(QStringLiteral("JSON"), this), kJson, 206, 7, 67, 14);
    // A click flips the button's own check mark. OnToggleJson goes by m_jsonShown instead, and
    // SetJsonShown then sets the mark to agree with it.
    json->setCheckable(true);
    json->setToolTip(QStringLiteral("Shows the whole protocol as JSON text to edit by hand."));
    connect(json, &QPushButton::clicked, this, &CProtocolPage::OnToggleJson);

    m_template.Place(new QLabel(QStringLiteral("New protocol"), this), kName, 7, 25, 180, 8);
    auto* planned = m_template.Place(new QLabel(this), kPlanned, 190, 25, 83, 8);
    planned->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_template.Place(new QLabel(this), kDescription, 7, 34, 266, 8);

    // From here on m_steps is not null, which is what UpdateButtons, Recheck and others take as
    // the sign that the page is built.
    m_steps = m_template.Place(new QTreeWidget(this), kSteps, 7, 44, 266, 58);
    m_steps->setColumnCount(3);
    m_steps->setHeaderLabels(
        {QStringLiteral("Step"), QStringLiteral("Values"), QStringLiteral("Check")});
    m_steps->setSelectionMode(QAbstractItemView::SingleSelection);
    m_steps->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::SelectedClicked);
    // A view does not take ownership of its delegates, so the tree is made their parent to free
    // them.
    m_steps->setItemDelegateForColumn(kColumnStep, new ReadOnlyDelegate(m_steps));
    m_steps->setItemDelegateForColumn(kColumnCheck, new ReadOnlyDelegate(m_steps));
    // Each column as wide as its longest text, never cut short: a wide step
    // scrolls sideways instead.
    m_steps->header()->setStretchLastSection(false);
    m_steps->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_steps->setTextElideMode(Qt::ElideNone);
    // This signal also comes for changes made by code, such as text, tool tips and colours.
    // m_rebuilding marks those, so OnItemChanged handles just the user's edits.
    connect(m_steps, &QTreeWidget::itemChanged, this, &CProtocolPage::OnItemChanged);
    connect(m_steps, &QTreeWidget::itemSelectionChanged, this, [this] {
        UpdateButtons();
        ShowSelectedForm();
    });

    auto* addType = m_template.Place(new AddKindBox(this), kAddType, 7, 106, 108, 12);
    // Entries are added in table order, so currentIndex can be used on kAddChoices unchanged.
    for (const AddChoice& choice : kAddChoices)
        addType->addItem(QLatin1String(choice.name));
    addType->setToolTip(QStringLiteral("Choosing a kind adds a step of it."));
    // Choosing is adding: one action per step.
    connect(addType, &QComboBox::activated, this, [this, addType] {
        // Activation by wheel or keys is let pass here; the Add button then adds the kind that is
        // shown.
        if (addType->ChosenFromList())
            OnAdd();
    });
    auto* add =
        m_template.Place(new QPushButton(QStringLiteral("Add"), this), kAdd, 118, 105, 36, 14);
    add->setToolTip(QStringLiteral(
        "Adds a step after the selected one; with a repeat selected, at the end of its steps."));
    connect(add, &QPushButton::clicked, this, &CProtocolPage::OnAdd);
    auto* remove = m_template.Place(new QPushButton(QStringLiteral("Remove"), this), kRemove, 157,
                                    105, 38, 14);
    connect(remove, &QPushButton::clicked, this, &CProtocolPage::OnRemove);
    auto* up =
        m_template.Place(new QPushButton(QStringLiteral("Up"), this), kMoveUp, 198, 105, 36, 14);
    connect(up, &QPushButton::clicked, this, [this] { OnMove(-1); });
    auto* down = m_template.Place(new QPushButton(QStringLiteral("Down"), this), kMoveDown, 237,
                                  105, 36, 14);
    connect(down, &QPushButton::clicked, this, [this] { OnMove(1); });

    auto* findings = m_template.Place(new QLabel(this), kFindings, 7, 191, 266, 24);
    findings->setWordWrap(true);
    findings->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    findings->setStyleSheet(QStringLiteral("color: #b00000"));

    auto* runBox = m_template.Place(new QGroupBox(QStringLiteral("Run"), this), 0, 7, 218, 266, 76);
    auto* start =
        m_template.Place(new QPushButton(QStringLiteral("Start"), this), kStart, 13, 230, 45, 14);
    connect(start, &QPushButton::clicked, this, &CProtocolPage::OnStart);
    auto* hold =
        m_template.Place(new QPushButton(QStringLiteral("Hold"), this), kHold, 61, 230, 45, 14);
    connect(hold, &QPushButton::clicked, this, &CProtocolPage::OnHoldResume);
    auto* skip =
        m_template.Place(new QPushButton(QStringLiteral("Skip"), this), kSkip, 109, 230, 45, 14);
    connect(skip, &QPushButton::clicked, this, &CProtocolPage::OnSkip);
    auto* abort =
        m_template.Place(new QPushButton(QStringLiteral("Abort"), this), kAbort, 157, 230, 45, 14);
    connect(abort, &QPushButton::clicked, this, &CProtocolPage::OnAbort);
    m_template.Place(new QLabel(QStringLiteral("Not running"), this), kRunState, 208, 233, 60, 8);
    m_template.Place(new QLabel(this), kElapsed, 13, 252, 120, 8);
    m_template.Place(new QLabel(this), kRemaining, 140, 252, 128, 8);
    auto* next = m_template.Place(new QLabel(this), kNextStep, 13, 263, 255, 16);
    next->setWordWrap(true);
    next->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_template.Place(new QLabel(this), kWaiting, 13, 280, 255, 10);

    // A larger page gives its room to the steps; what lies below them keeps
    // to the page's foot.
    {
        using A = CDialogTemplate::Anchor;
        // Anchors are recorded here against the template places; a later resize or SetLayoutBase
        // applies them.
        m_template.SetAnchors(GetDlgItem(kName), A::StretchRight);
        m_template.SetAnchors(GetDlgItem(kPlanned), A::FollowRight);
        m_template.SetAnchors(GetDlgItem(kDescription), A::StretchRight);
        m_template.SetAnchors(m_steps, A::StretchRight | A::StretchBottom);
        for (int id : {kAddType, kAdd, kRemove, kMoveUp, kMoveDown, kStart, kHold, kSkip, kAbort,
                       kElapsed, kRemaining})
            m_template.SetAnchors(GetDlgItem(id), A::FollowBottom);
        m_template.SetAnchors(GetDlgItem(kRunState), A::FollowBottom | A::FollowRight);
        for (QWidget* wide : {GetDlgItem(kFindings), GetDlgItem(kNextStep), GetDlgItem(kWaiting),
                              static_cast<QWidget*>(runBox)})
            m_template.SetAnchors(wide, A::FollowBottom | A::StretchRight);
    }

    // Only while a run is on: the page costs nothing otherwise.
    m_runTimer = new QTimer(this);
    m_runTimer->setInterval(kRunDisplayMs);
    connect(m_runTimer, &QTimer::timeout, this, &CProtocolPage::UpdateRunDisplay);

    // Fills the finished controls. A protocol set before this call was stored without being shown,
    // and appears now.
    Rebuild();
}

// Attaches the page to a runner it does not take ownership of; nullptr detaches it. The earlier
// runner is disconnected first, so two runners cannot both drive the display. It must still exist
// at that moment, as UseGate takes care of.
void CProtocolPage::SetRunner(ProtocolRunner* runner) {
    if (m_runner != nullptr)
        disconnect(m_runner, nullptr, this, nullptr);
    m_runner = runner;
    if (m_runner == nullptr)
        return;
    connect(m_runner, &ProtocolRunner::started, this, [this] {
        // OnStart raises m_startingHere around its call to Start. A start that arrives without it
        // came from elsewhere, and its protocol may differ from the one on the page.
        if (!m_startingHere)
            ShowOutsideRun();
        m_runTimer->start();
        // Shown at once instead of one timer period later.
        UpdateRunDisplay();
        UpdateButtons();
    });
    connect(m_runner, &ProtocolRunner::stepStarted, this,
            [this](const StepPath& path) { HighlightStep(path); });
    connect(m_runner, &ProtocolRunner::heldChanged, this, [this] {
        UpdateRunDisplay();
        UpdateButtons();
    });
    connect(m_runner, &ProtocolRunner::finished, this, &CProtocolPage::OnRunFinished);
}

// Makes the page own its runner, together with the clock that runner uses, and returns it for the
// caller to use; the pointer holds until the next call or the end of the page.
ProtocolRunner* CProtocolPage::UseGate(ICommandGate& gate, IQuantityReader* reader) {
    // The order matters: detach while the old runner still exists, destroy it, and only then
    // replace the clock it was given.
    SetRunner(nullptr);
    m_ownRunner.reset();
    m_ownClock = std::make_unique<SteadyClock>();
    m_ownRunner = std::make_unique<ProtocolRunner>(gate, *m_ownClock, reader, this);
    SetRunner(m_ownRunner.get());
    // SetRunner leaves the buttons as they were, and Start depends on there being a runner.
    UpdateButtons();
    return m_ownRunner.get();
}

void CProtocolPage::SetContextProvider(std::function<ProtocolContext()> provider) {
    m_contextProvider = std::move(provider);
    // Findings depend on the context as well as the steps, so a new provider can change what may
    // start.
    Recheck();
}

// Replaces the file dialogs. The chooser is called with true to save and false to load, and an
// empty path means cancelled.
void CProtocolPage::SetFileChooser(std::function<QString(bool)> chooser) {
    m_fileChooser = std::move(chooser);
}

// A held run counts as running too: editing stays closed until the run has finished.
bool CProtocolPage::Running() const {
    return m_runner != nullptr && m_runner->IsActive();
}

// Replaces the protocol with the file's content. When loading fails, the protocol, its path and
// the undo history stay as they were and the user is told why.
bool CProtocolPage::LoadFile(const QString& path) {
    const ProtocolFile::LoadResult result = ProtocolFile::Load(path);
    if (!result.protocol) {
        Prompts().MessageBox(this, result.error, QStringLiteral("Protocol"), QMessageBox::Warning,
                             QMessageBox::Ok);
        return false;
    }
    // Set before SetProtocol, whose rebuild writes the file name into the header.
    m_path = path;
    SetProtocol(*result.protocol);
    return true;
}

bool CProtocolPage::SaveFile(const QString& path) {
    QString error;
    if (!ProtocolFile::Save(m_protocol, path, &error)) {
        Prompts().MessageBox(this, error, QStringLiteral("Protocol"), QMessageBox::Warning,
                             QMessageBox::Ok);
        return false;
    }
    m_path = path;
    // Marks this point of the history as the saved one, so edits can still be undone past it and
    // then count as changes again.
    m_undo->setClean();
    // Brings the new file name into the header.
    Rebuild();
    return true;
}

void CProtocolPage::SetProtocol(const Protocol& protocol) {
    // Undo must not lead from one protocol back into another. An emptied stack is also clean, so
    // the new protocol counts as unmodified.
    m_undo->clear();
    Show(protocol);
}

// Replaces what the page shows and leaves the undo stack alone. ApplyEdit needs that because it
// runs from within the stack, and a script's run needs it so that the user's history outlasts the
// run.
void CProtocolPage::Show(const Protocol& protocol) {
    m_protocol = protocol;
    // The old path may point at a different step, or at none, in the new protocol.
    m_highlighted.clear();
    Rebuild();
    if (m_jsonShown && m_json != nullptr)
        m_json->setPlainText(QString::fromUtf8(ProtocolFile::Serialize(m_protocol)));
}

bool CProtocolPage::IsModified() const {
    return !m_undo->isClean();
}

bool CProtocolPage::ConfirmDiscard() {
    if (!IsModified())
        return true;
    return Prompts().MessageBox(this,
                                QStringLiteral("The protocol has changes that are not saved. "
                                               "Discard them? Answer No and save them first "
                                               "to keep them."),
                                QStringLiteral("Protocol"), QMessageBox::Question,
                                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// The common way in for changes to the protocol. The caller passes a changed copy and the path to
// select afterwards. Two protocols count as equal when they serialize to the same text, so such an
// edit leaves no entry to undo.
void CProtocolPage::Edit(const QString& text, const Protocol& after, const StepPath& select,
                         const QString& mergeKey) {
    // An edit that changes nothing (the same value chosen again) is no edit.
    if (Running() || ProtocolFile::Serialize(after) == ProtocolFile::Serialize(m_protocol))
        return;
    // Pushing a command runs its redo at once, so the edit has been applied when this returns;
    // OnItemChanged relies on that. The selection is kept with both states, so undo also returns
    // to the step that was selected before.
    m_undo->push(new ProtocolEdit(
        text, {m_protocol, SelectedPath()}, {after, select},
        [this](const ProtocolEdit::State& state) { ApplyEdit(state.protocol, state.selected); },
        mergeKey));
}

// Called for a first edit as well as for undo and redo. With m_applyInPlace set only the data
// changes, and the caller has to bring the row, the findings and the header up to date itself.
void CProtocolPage::ApplyEdit(const Protocol& protocol, const StepPath& select) {
    if (m_applyInPlace) {
        m_protocol = protocol;
        return;
    }
    Show(protocol);
    SelectPath(select);
}

void CProtocolPage::OnNew() {
    if (Running() || !ConfirmDiscard())
        return;
    // Cleared first so that the header rebuilt by SetProtocol names no file.
    m_path.clear();
    SetProtocol(Protocol{});
}

void CProtocolPage::OnLoad() {
    if (Running() || !ConfirmDiscard())
        return;
    const QString path = m_fileChooser ? m_fileChooser(false) : ChooseFile(this, false);
    if (!path.isEmpty())
        LoadFile(path);
}

void CProtocolPage::OnSave() {
    QString path = m_fileChooser ? m_fileChooser(true) : ChooseFile(this, true);
    if (path.isEmpty())
        return;
    if (!path.contains(QLatin1Char('.')))
        path += QStringLiteral(".json");
    SaveFile(path);
}

void CProtocolPage::OnToggleJson() {
    SetJsonShown(!m_jsonShown);
}

// Switches between the step list with its form and the JSON text. The text box and its Apply
// button are built the first time they are wanted and then only shown or hidden. Opening writes
// the current protocol into the box, so text typed earlier and not applied is replaced.
void CProtocolPage::SetJsonShown(bool shown) {
    if (shown && m_json == nullptr) {
        m_json = m_template.Place(new QPlainTextEdit(this), kJsonText, 7, 44, 266, 128);
        m_json->setLineWrapMode(QPlainTextEdit::NoWrap);
        auto* apply = m_template.Place(new QPushButton(QStringLiteral("Apply"), this), kJsonApply,
                                       223, 174, 50, 14);
        apply->setToolTip(
            QStringLiteral("Takes the text as the protocol; a mistake is shown "
                           "and the text stays as typed."));
        connect(apply, &QPushButton::clicked, this, &CProtocolPage::OnApplyJson);
        using A = CDialogTemplate::Anchor;
        Anchor(m_json, A::StretchRight | A::StretchBottom);
        Anchor(apply, A::FollowRight | A::FollowBottom);
    }
    m_jsonShown = shown;
    Item<QPushButton>(kJson)->setChecked(shown);
    if (shown)
        m_json->setPlainText(QString::fromUtf8(ProtocolFile::Serialize(m_protocol)));
    for (int id : {kSteps, kAddType, kAdd, kRemove, kMoveUp, kMoveDown, kForm}) {
        // The form's area exists only once a step has been selected, so its id may find nothing.
        if (QWidget* item = GetDlgItem(id))
            item->setVisible(!shown);
    }
    // Still null when the text is hidden before it was ever shown.
    if (m_json != nullptr) {
        m_json->setVisible(shown);
        GetDlgItem(kJsonApply)->setVisible(shown);
    }
    UpdateButtons();
}

void CProtocolPage::OnApplyJson() {
    // The Apply button is disabled during a run too; this check also covers direct calls.
    if (m_json == nullptr || Running())
        return;
    const ProtocolFile::LoadResult result = ProtocolFile::Parse(m_json->toPlainText().toUtf8());
    if (!result.protocol) {
        // The text stays as typed, so the mistake can be fixed where it is.
        auto* findings = Item<QLabel>(kFindings);
        findings->setText(result.error);
        findings->setToolTip(result.error);
        return;
    }
    // Edit ends in Show, which writes the text anew as the file would have it. Keeping the typed
    // text and putting it back preserves the user's spacing and order of fields.
    const QString typed = m_json->toPlainText();
    Edit(QStringLiteral("Edit as JSON"), *result.protocol, {});
    m_json->setPlainText(typed);
}

// Finds the vector that holds the step at path, and the step's index in it. Path {2, 0} gives the
// steps of the third top-level step and index 0. The result points into the protocol passed in, so
// callers pass the copy they are about to change. It is nullptr for an empty path, a missing
// parent or an index out of range.
std::vector<ProtocolStep>* CProtocolPage::ListOf(Protocol& protocol, const StepPath& path,
                                                 int* index) {
    // The index is left untouched here, which is why callers start it at a value of their own.
    if (path.isEmpty())
        return nullptr;
    std::vector<ProtocolStep>* list = &protocol.steps;
    if (path.size() > 1) {
        ProtocolStep* parent = StepAt(protocol.steps, path.first(path.size() - 1));
        if (parent == nullptr)
            return nullptr;
        list = &parent->steps;
    }
    *index = path.last();
    return *index >= 0 && *index < static_cast<int>(list->size()) ? list : nullptr;
}

// New steps start from what the protocol did before them: a set or ramp acts
// on the channel used last, all off switches off what was switched on.
std::vector<ProtocolStep> CProtocolPage::NewSteps(int choice) const {
    QList<std::pair<StepPath, const ProtocolStep*>> flat;
    Flatten(m_protocol.steps, {}, flat);
    const StepPath selected = SelectedPath();
    // With nothing selected the whole protocol counts as what came before.
    qsizetype end = flat.size();
    for (qsizetype i = 0; i < flat.size(); ++i) {
        // The selected step itself is included: with the second of five plain steps selected, the
        // first two are looked at.
        if (flat[i].first == selected)
            end = i + 1;
    }
    // Zero stands for no channel used so far; the default step's channel then stays.
    int lastChannel = 0;
    QList<int> switchedOn;
    for (qsizetype i = 0; i < end; ++i) {
        const ProtocolStep& step = *flat[i].second;
        if (!ActsOnChannel(step))
            continue;
        lastChannel = step.channel;
        if (step.type == ProtocolStep::Type::Set && step.on) {
            // Removing before appending keeps each channel in the list once. Set 1 on, set 2 on,
            // set 1 off leaves just 2. A set that gives no on value changes nothing here.
            switchedOn.removeAll(step.channel);
            if (*step.on)
                switchedOn.append(step.channel);
        }
    }
    const AddChoice& add = kAddChoices[choice];
    if (choice == kAllOffChoice) {
        std::vector<ProtocolStep> steps;
        // With no channel on, a single step for channel 1 is made, so the result is not empty.
        // InsertSteps depends on that.
        for (int channel : switchedOn.isEmpty() ? QList<int>{1} : switchedOn) {
            ProtocolStep step = DefaultStep(ProtocolStep::Type::Set);
            step.channel = channel;
            step.on = false;
            steps.push_back(step);
        }
        return steps;
    }
    ProtocolStep step = DefaultStep(add.type);
    // Turns the default ramp into the one chosen, such as an amplitude ramp.
    step.rampOf = add.rampOf;
    if (lastChannel > 0)
        step.channel = lastChannel;
    return {step};
}

// Inserts one or more steps as a single edit, so one undo takes them all out. The place follows
// the selection: inside a selected repeat, after another selected step, or at the end of the
// protocol. The steps must not be empty, since the new selection is counted back from their
// number.
void CProtocolPage::InsertSteps(const std::vector<ProtocolStep>& steps, const QString& text) {
    Protocol after = m_protocol;
    const StepPath selected = SelectedPath();
    StepPath added;
    // Points into the copy, as does list below, and so the insertion changes nothing the page
    // shows until Edit takes the copy.
    ProtocolStep* selectedStep = StepAt(after.steps, selected);
    std::vector<ProtocolStep>* list = &after.steps;
    int index = static_cast<int>(after.steps.size());
    // Goes to the end of the repeat's own steps, one level deeper than the selection, hence the
    // longer path.
    if (selectedStep != nullptr && selectedStep->type == ProtocolStep::Type::Repeat) {
        list = &selectedStep->steps;
        index = static_cast<int>(list->size());
        added = selected;
        added.append(index);
    } else if (selectedStep != nullptr) {
        list = ListOf(after, selected, &index);
        // ListOf gave the index of the selected step; the new ones go behind it.
        ++index;
        added = selected;
        added.last() = index;
    } else {
        added = {index};
    }
    list->insert(list->begin() + index, steps.begin(), steps.end());
    // Selects the last of the new steps. Three steps added after path {1} go to indexes 2 to 4,
    // and {4} is selected, so a further Add continues from there.
    added.last() += static_cast<int>(steps.size()) - 1;
    Edit(text, after, added);
}

void CProtocolPage::OnAdd() {
    if (Running())
        return;
    const int choice = Item<QComboBox>(kAddType)->currentIndex();
    if (choice < 0)
        return;
    InsertSteps(NewSteps(choice),
                QStringLiteral("Add %1").arg(QLatin1String(kAddChoices[choice].name)));
}

void CProtocolPage::OnRemove() {
    if (Running())
        return;
    Protocol after = m_protocol;
    StepPath selected = SelectedPath();
    int index = 0;
    // Null when nothing is selected, as the path is then empty.
    std::vector<ProtocolStep>* list = ListOf(after, selected, &index);
    if (list == nullptr)
        return;
    const ProtocolStep& step = (*list)[static_cast<std::size_t>(index)];
    // Asks only when more than the one row would go; an empty repeat is removed like a plain step.
    // The reference must not be used after the erase below, which shifts or ends what it refers
    // to.
    if (step.type == ProtocolStep::Type::Repeat && !step.steps.empty()) {
        const QString question = QStringLiteral("Remove %1 and the %2 steps in it?")
                                     .arg(DescribePath(m_protocol.steps, selected))
                                     .arg(step.steps.size());
        if (Prompts().MessageBox(this, question, QStringLiteral("Protocol"), QMessageBox::Question,
                                 QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            return;
        }
    }
    // Worded from m_protocol, where the step still has its old place.
    const QString text = QStringLiteral("Remove %1").arg(DescribePath(m_protocol.steps, selected));
    list->erase(list->begin() + index);
    // The step that took its place, or the one before, or the parent.
    if (index >= static_cast<int>(list->size()))
        --index;
    // Removing the last of three steps leaves index 1. Removing the only step of a repeat at {2}
    // leaves index -1, and the path shrinks from {2, 0} to {2}; at the top level it becomes empty.
    if (index >= 0)
        selected.last() = index;
    else
        selected.removeLast();
    Edit(text, after, selected);
}

// Swaps the selected step with its neighbour in the same list, delta being -1 for up and 1 for
// down. A step does not leave or enter a repeat this way: at either end of its list nothing
// happens. A moved repeat takes its steps along.
void CProtocolPage::OnMove(int delta) {
    if (Running())
        return;
    Protocol after = m_protocol;
    StepPath selected = SelectedPath();
    int index = 0;
    std::vector<ProtocolStep>* list = ListOf(after, selected, &index);
    const int target = index + delta;
    if (list == nullptr || target < 0 || target >= static_cast<int>(list->size()))
        return;
    const QString text = QStringLiteral("Move %1").arg(DescribePath(m_protocol.steps, selected));
    std::swap((*list)[static_cast<std::size_t>(index)], (*list)[static_cast<std::size_t>(target)]);
    // The selection follows the step, so repeated clicks keep moving the same one.
    selected.last() = target;
    Edit(text, after, selected);
}

// Takes over a values cell that the user has edited in the list. The text is parsed into a copy of
// the protocol, so text that is refused leaves m_protocol unchanged.
void CProtocolPage::OnItemChanged(QTreeWidgetItem* item, int column) {
    if (m_rebuilding || column != kColumnValues)
        return;
    const StepPath path = item->data(kColumnStep, kPathRole).value<StepPath>();
    Protocol after = m_protocol;
    ProtocolStep* step = StepAt(after.steps, path);
    if (step == nullptr)
        return;
    QString error;
    // The step's present fields are passed in along with the text, and its type stays fixed, since
    // only the values are typed.
    if (!ProtocolFile::ParseStepFields(step->type, item->text(kColumnValues), *step, &error)) {
        const QString text = DescribePath(m_protocol.steps, path) + QStringLiteral(": ") + error;
        // The typed text stays in the row, marked, so the mistake is fixed where it is.
        m_rebuilding = true;
        // Without the guard this would emit itemChanged again for the same row.
        item->setText(kColumnCheck, error);
        item->setToolTip(kColumnCheck, error);
        for (int c = 0; c < 3; ++c)
            item->setForeground(c, QColor(0xb0, 0, 0));
        m_rebuilding = false;
        // After the editor has closed: a box inside the commit would stand in its way.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                Prompts().MessageBox(this, text, QStringLiteral("Protocol"), QMessageBox::Warning,
                                     QMessageBox::Ok);
            },
            Qt::QueuedConnection);
        return;
    }
    // The list is not rebuilt under the item's own signal: the row is brought
    // up to date in place, shown as the file would write it.
    m_applyInPlace = true;
    // The flag is up only for this call, so a later undo of the same edit goes through the full
    // rebuild.
    Edit(QStringLiteral("Edit %1").arg(DescribePath(m_protocol.steps, path)), after, path);
    m_applyInPlace = false;
    m_rebuilding = true;
    // Done even when Edit found nothing to change, so that the row drops odd spacing or other
    // forms of the same values. The step points into after, which still holds the parsed result.
    item->setText(kColumnValues, ProtocolFile::StepFieldsText(*step));
    item->setToolTip(kColumnValues, SummarizeStep(*step));
    m_rebuilding = false;
    // ApplyEdit skipped this in place. It also takes off the red marking left by an earlier
    // mistake in the row.
    Recheck();
    // A changed duration or count alters the planned time in the header.
    UpdateHeader();
    ShowSelectedForm();
}

// Brings the form in line with the selected step, or empties it when none is selected. While
// m_rebuilding is set it does nothing, because selection changes in the middle of a rebuild would
// show steps that are about to be replaced.
void CProtocolPage::ShowSelectedForm() {
    if (m_rebuilding || m_steps == nullptr)
        return;
    const StepPath path = SelectedPath();
    const ProtocolStep* step = StepAt(m_protocol.steps, path);
    if (m_form == nullptr) {
        if (step == nullptr)
            return;
        // Built when a step is first selected: a page never edited costs nothing.
        auto* area = m_template.Place(new QScrollArea(this), kForm, 7, 122, 266, 67);
        Anchor(area, CDialogTemplate::Anchor::FollowBottom | CDialogTemplate::Anchor::StretchRight);
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::StyledPanel);
        m_form = new StepForm(area);
        area->setWidget(m_form);
        // A step can be selected while the JSON text covers this part of the page.
        area->setVisible(!m_jsonShown);
        connect(m_form, &StepForm::edited, this, &CProtocolPage::OnFormEdited);
    }
    if (step == nullptr) {
        m_form->Clear();
        return;
    }
    m_form->Show(*step, path);
    m_form->setEnabled(!Running());
    QList<ProtocolFinding> mine;
    for (const ProtocolFinding& finding : std::as_const(m_findings)) {
        // Paths must match exactly, so a finding on a step inside a repeat is not shown with the
        // repeat.
        if (finding.path == path)
            mine << finding;
    }
    m_form->ShowFindings(mine);
}

// Takes a change made in the form. The form's values are written as text and parsed back, so they
// pass the same parser as a typed cell. If it refuses them, the protocol stays as it was and the
// form shows the error beside the step's existing findings.
void CProtocolPage::OnFormEdited(const QString& key) {
    // The path the form was filled for, which ties the change to the right step without going by
    // the list's selection.
    const StepPath path = m_form->Path();
    if (StepAt(m_protocol.steps, path) == nullptr || Running())
        return;
    // The file's rules decide what a step may hold, as for a loaded file.
    Protocol after = m_protocol;
    ProtocolStep* step = StepAt(after.steps, path);
    const ProtocolStep typed = m_form->Step();
    QString error;
    if (!ProtocolFile::ParseStepFields(typed.type, ProtocolFile::StepFieldsText(typed), *step,
                                       &error)) {
        QList<ProtocolFinding> mine;
        for (const ProtocolFinding& finding : std::as_const(m_findings)) {
            if (finding.path == path)
                mine << finding;
        }
        m_form->ShowFindings(mine, error);
        return;
    }
    QStringList numbers;
    for (int index : path)
        numbers << QString::number(index);
    // The last argument names step and field, so that edits of the same field can be told from
    // others. Path {1, 0} gives "1.0/" followed by the key, counting from 0 unlike the numbers
    // shown.
    Edit(QStringLiteral("Change %1 of %2").arg(key, DescribePath(m_protocol.steps, path)), after,
         path, numbers.join(QLatin1Char('.')) + QLatin1Char('/') + key);
}

// Makes the list anew from m_protocol. The rows are deleted on the way, so the selection is
// carried across as a path; if the new protocol has no such step, nothing is selected.
void CProtocolPage::Rebuild() {
    if (m_steps == nullptr)
        return;
    const StepPath selected = SelectedPath();
    m_rebuilding = true;
    m_steps->clear();
    AddItems(nullptr, m_protocol.steps, {});
    m_steps->expandAll();
    m_rebuilding = false;
    UpdateHeader();
    // Findings are still those of the former protocol at this point. Recheck comes last and sets
    // the marks, the buttons and the form right.
    SelectPath(selected);
    Recheck();
}

void CProtocolPage::UpdateHeader() {
    QString name = m_protocol.name.isEmpty() ? QStringLiteral("New protocol") : m_protocol.name;
    if (!m_path.isEmpty())
        name += QStringLiteral(" (") + QFileInfo(m_path).fileName() + QLatin1Char(')');
    Item<QLabel>(kName)->setText(name);
    auto* description = Item<QLabel>(kDescription);
    // Line breaks and runs of spaces are folded, because the label has room for one line; the tool
    // tip keeps the full text.
    const QString text = m_protocol.description.simplified();
    description->setText(
        description->fontMetrics().elidedText(text, Qt::ElideRight, description->width()));
    description->setToolTip(m_protocol.description);
    bool exact = true;
    const qint64 planned = PlannedDurationMs(m_protocol.steps, &exact);
    auto* label = Item<QLabel>(kPlanned);
    if (m_protocol.steps.empty()) {
        label->clear();
    } else if (planned >= kMaxPlannedMs) {
        label->setText(QStringLiteral("Planned: over a year"));
    } else {
        // Adding 999 rounds up to whole seconds: 1500 ms shows as 0:00:02, while 1000 ms stays
        // 0:00:01. Without an exact time the figure is an upper limit, and the label says so.
        label->setText((exact ? QStringLiteral("Planned ") : QStringLiteral("Planned up to ")) +
                       Clock(planned + 999));
        label->setToolTip(exact ? QString()
                                : QStringLiteral("Waits on a condition count with their timeout."));
    }
}

// Adds a row per step and then its children, under parent or at the top level when parent is null.
// Rows must keep the order of the vectors, because ItemAt finds a row by the same indexes that
// lead to the step.
void CProtocolPage::AddItems(QTreeWidgetItem* parent, const std::vector<ProtocolStep>& steps,
                             const StepPath& parentPath) {
    for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
        const ProtocolStep& step = steps[static_cast<std::size_t>(i)];
        StepPath path = parentPath;
        path.append(i);
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_steps);
        item->setText(kColumnStep, PathNumber(path) + QLatin1Char(' ') + StepTypeName(step.type));
        item->setText(kColumnValues, ProtocolFile::StepFieldsText(step));
        item->setToolTip(kColumnValues, SummarizeStep(step));
        item->setData(kColumnStep, kPathRole, QVariant::fromValue(path));
        // Needed for editing the values; the other two columns are closed by their delegates.
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
        AddItems(item, step.steps, path);
    }
}

// Checks the protocol against the present context and shows the result in the rows, in the
// findings label, on Start and in the form. It does not touch the protocol, so it can be called
// whenever the context may have changed.
void CProtocolPage::Recheck() {
    if (m_steps == nullptr)
        return;
    m_findings =
        CheckProtocol(m_protocol, m_contextProvider ? m_contextProvider() : ProtocolContext{});
    // Stays set until the marks are done, since each text and colour set on a row emits
    // itemChanged.
    m_rebuilding = true;
    // Clear every row, then mark the rows with findings.
    QList<QTreeWidgetItem*> pending;
    for (int i = 0; i < m_steps->topLevelItemCount(); ++i)
        pending.append(m_steps->topLevelItem(i));
    while (!pending.isEmpty()) {
        // The order in which rows are cleared does not matter, so a plain list used as a stack
        // replaces recursion.
        QTreeWidgetItem* item = pending.takeLast();
        item->setText(kColumnCheck, QString());
        item->setToolTip(kColumnCheck, QString());
        for (int c = 0; c < 3; ++c)
            item->setForeground(c, QBrush());
        for (int i = 0; i < item->childCount(); ++i)
            pending.append(item->child(i));
    }
    QStringList general;
    for (const ProtocolFinding& finding : std::as_const(m_findings)) {
        QTreeWidgetItem* item = ItemAt(finding.path);
        // A finding about the protocol as a whole has no row; its text joins the summary instead.
        if (item == nullptr) {
            general << finding.Text();
            continue;
        }
        // Several findings on one step are put one after another in the same cell.
        const QString text = item->text(kColumnCheck).isEmpty()
                                 ? finding.message
                                 : item->text(kColumnCheck) + QLatin1Char(' ') + finding.message;
        item->setText(kColumnCheck, text);
        item->setToolTip(kColumnCheck, text);
        for (int c = 0; c < 3; ++c)
            item->setForeground(c, QColor(0xb0, 0, 0));
    }
    m_rebuilding = false;
    QString summary;
    if (!m_findings.isEmpty()) {
        summary = m_findings.size() == 1
                      ? QStringLiteral("1 finding; the protocol cannot start until it is fixed.")
                      : QStringLiteral(
                            "%1 findings; the protocol cannot start until they are "
                            "fixed.")
                            .arg(m_findings.size());
        if (!general.isEmpty())
            summary += QLatin1Char(' ') + general.join(QLatin1Char(' '));
    }
    // Also replaces an error left here by OnApplyJson.
    Item<QLabel>(kFindings)->setText(summary);
    Item<QLabel>(kFindings)->setToolTip(summary);
    UpdateButtons();
    ShowSelectedForm();
}

// Finds the row for a path by walking down index by index; {1, 0} is the first child of the second
// top-level row. Empty and outdated paths give nullptr, so callers may pass a path without
// checking it first.
QTreeWidgetItem* CProtocolPage::ItemAt(const StepPath& path) const {
    if (path.isEmpty() || m_steps == nullptr || path.first() < 0 ||
        path.first() >= m_steps->topLevelItemCount()) {
        return nullptr;
    }
    QTreeWidgetItem* item = m_steps->topLevelItem(path.first());
    for (int depth = 1; depth < path.size(); ++depth) {
        if (path[depth] < 0 || path[depth] >= item->childCount())
            return nullptr;
        item = item->child(path[depth]);
    }
    return item;
}

// Goes by the selection and not by the current item, which a tree can have with nothing selected.
// Returns an empty path when no row is selected.
StepPath CProtocolPage::SelectedPath() const {
    if (m_steps == nullptr)
        return {};
    const QList<QTreeWidgetItem*> items = m_steps->selectedItems();
    return items.isEmpty() ? StepPath{}
                           : items.first()->data(kColumnStep, kPathRole).value<StepPath>();
}

// Selects the step at path, or nothing if there is no such row. The list must exist already.
void CProtocolPage::SelectPath(const StepPath& path) {
    QTreeWidgetItem* item = ItemAt(path);
    // One change of the form at the end, not one per step of the way: the
    // form's fields may be inside their own signal here.
    const bool rebuilding = m_rebuilding;
    // The former value is put back afterwards instead of false, so a call made during a rebuild
    // does not end the guard early.
    m_rebuilding = true;
    m_steps->clearSelection();
    if (item != nullptr) {
        item->setSelected(true);
        m_steps->setCurrentItem(item);
    }
    m_rebuilding = rebuilding;
    UpdateButtons();
    ShowSelectedForm();
}

// Sets what can be used from the state of the run, the selection, the history and the findings. It
// works everything out afresh, so callers need only call it after a change and not say what
// changed.
void CProtocolPage::UpdateButtons() {
    if (m_steps == nullptr)
        return;
    const bool running = Running();
    const bool selected = !SelectedPath().isEmpty();
    for (int id : {kNew, kLoad, kAdd, kAddType, kJson})
        GetDlgItem(id)->setEnabled(!running);
    // Exists only after the JSON text has been shown once.
    if (QWidget* apply = GetDlgItem(kJsonApply))
        apply->setEnabled(!running);
    if (m_form != nullptr)
        m_form->setEnabled(!running);
    // Undoing under a run would change what the list shows, not what runs.
    Item<QPushButton>(kUndo)->setEnabled(!running && m_undo->canUndo());
    Item<QPushButton>(kRedo)->setEnabled(!running && m_undo->canRedo());
    for (int id : {kRemove, kMoveUp, kMoveDown})
        GetDlgItem(id)->setEnabled(!running && selected);
    // The list stays readable during a run but cannot change under it.
    m_steps->setEditTriggers(running ? QAbstractItemView::NoEditTriggers
                                     : QAbstractItemView::DoubleClicked |
                                           QAbstractItemView::EditKeyPressed |
                                           QAbstractItemView::SelectedClicked);
    // One finding is enough to keep Start disabled, as the summary below the list says.
    GetDlgItem(kStart)->setEnabled(!running && m_runner != nullptr && m_findings.isEmpty());
    for (int id : {kHold, kSkip, kAbort})
        GetDlgItem(id)->setEnabled(running);
    // Running is tested first because it implies that there is a runner to ask.
    const bool held = running && m_runner->GetState() == ProtocolRunner::State::Held;
    Item<QPushButton>(kHold)->setText(held ? QStringLiteral("Resume") : QStringLiteral("Hold"));
}

// Starts the protocol as it stands on the page, saved or not. The runner has the last word: if it
// refuses, its reason is shown.
void CProtocolPage::OnStart() {
    if (m_runner == nullptr || Running())
        return;
    // The context may have changed since the last check, for example with the board's state, so
    // the findings are brought up to date first.
    Recheck();
    QString error;
    // Held only across the call to Start, so that the started handler does not take this run for a
    // script's.
    m_startingHere = true;
    const bool started = m_runner->Start(
        m_protocol, m_contextProvider ? m_contextProvider() : ProtocolContext{}, &error);
    m_startingHere = false;
    if (!started) {
        Prompts().MessageBox(this, error, QStringLiteral("Protocol"), QMessageBox::Warning,
                             QMessageBox::Ok);
    }
}

// One button serves both ways; UpdateButtons changes its caption when the runner reports the
// change.
void CProtocolPage::OnHoldResume() {
    if (!Running())
        return;
    if (m_runner->GetState() == ProtocolRunner::State::Held)
        m_runner->Resume();
    else
        m_runner->Hold();
}

void CProtocolPage::OnSkip() {
    if (Running())
        m_runner->Skip();
}

void CProtocolPage::OnAbort() {
    if (Running())
        m_runner->Abort();
}

// Moves the marking from the last step to this one; an empty path just takes it off. Edits are
// refused during a run, so the rows still match the runner's paths.
void CProtocolPage::HighlightStep(const StepPath& path) {
    if (QTreeWidgetItem* old = ItemAt(m_highlighted)) {
        for (int c = 0; c < 3; ++c) {
            old->setBackground(c, QBrush());
            QFont font = old->font(c);
            // Only the weight is changed, on the cell's own font, so its family and size stay.
            font.setBold(false);
            old->setFont(c, font);
        }
    }
    m_highlighted = path;
    if (QTreeWidgetItem* item = ItemAt(path)) {
        for (int c = 0; c < 3; ++c) {
            item->setBackground(c, QColor(0xff, 0xec, 0x99));
            QFont font = item->font(c);
            font.setBold(true);
            item->setFont(c, font);
        }
        m_steps->scrollToItem(item);
    }
    UpdateRunDisplay();
}

// Refreshes the run box from the runner. It returns at once when no run is on, so the outcome
// written by OnRunFinished is not overwritten.
void CProtocolPage::UpdateRunDisplay() {
    if (!Running())
        return;
    const bool held = m_runner->GetState() == ProtocolRunner::State::Held;
    Item<QLabel>(kRunState)->setText(held ? QStringLiteral("Held") : QStringLiteral("Running"));
    Item<QLabel>(kElapsed)->setText(QStringLiteral("Elapsed ") + Clock(m_runner->ElapsedMs()));
    bool exact = true;
    const qint64 remaining = m_runner->RemainingMs(&exact);
    // An inexact time is an upper limit and is rounded up to stay one: 2500 ms reads 0:00:03,
    // where an exact 2500 ms reads 0:00:02.
    Item<QLabel>(kRemaining)
        ->setText((exact ? QStringLiteral("Remaining ") : QStringLiteral("Remaining up to ")) +
                  Clock(remaining + (exact ? 0 : 999)));
    const StepPath next = m_runner->NextStep();
    // Looked up in the protocol the runner holds, the one its path belongs to. No step there means
    // that the run is on its last one.
    const ProtocolStep* step = StepAt(m_runner->CurrentProtocol().steps, next);
    const std::optional<ProtocolRunner::Waiting> waiting = m_runner->CurrentWait();
    Item<QLabel>(kWaiting)->setText(waiting ? ProtocolRunner::DescribeWait(*waiting) : QString());
    Item<QLabel>(kNextStep)->setText(
        step == nullptr ? QStringLiteral("Next: end of the protocol")
                        : QStringLiteral("Next: %1 %2")
                              .arg(DescribePath(m_runner->CurrentProtocol().steps, next),
                                   SummarizeStep(*step)));
}

// Shows a protocol started from elsewhere while it runs and sets aside the one being edited, which
// OnRunFinished brings back. What was set aside is kept if it is still there, or a second such
// start would replace the user's work with the script's protocol.
void CProtocolPage::ShowOutsideRun() {
    if (!m_editing)
        m_editing = Editing{m_protocol, m_path};
    // The edited file's name must not stand beside the other protocol.
    m_path.clear();
    Show(m_runner->CurrentProtocol());
    // Comes after Show, whose rebuild writes the ordinary header.
    Item<QLabel>(kName)->setText(
        (m_protocol.name.isEmpty() ? QStringLiteral("Protocol") : m_protocol.name) +
        QStringLiteral(" (started by a script)"));
}

// Ends the run display and returns the page to editing, whatever the outcome.
void CProtocolPage::OnRunFinished(ProtocolRunner::Outcome outcome, const QString& reason) {
    m_runTimer->stop();
    // Takes the marking off while the rows of the finished run are still there.
    HighlightStep({});
    if (m_editing) {
        // Restored before Show so that the header names the right file again. The undo stack was
        // not touched, so its entries still fit the restored protocol.
        m_path = m_editing->path;
        Show(m_editing->protocol);
        // Emptied so that the next outside run sets the then current protocol aside.
        m_editing.reset();
    }
    QString state;
    switch (outcome) {
        case ProtocolRunner::Outcome::Completed:
            state = QStringLiteral("Completed");
            break;
        case ProtocolRunner::Outcome::Aborted:
            state = QStringLiteral("Aborted");
            break;
        case ProtocolRunner::Outcome::AllOff:
            state = QStringLiteral("All off");
            break;
        case ProtocolRunner::Outcome::BoardLost:
            state = QStringLiteral("Board lost");
            break;
    }
    auto* label = Item<QLabel>(kRunState);
    label->setText(state);
    label->setToolTip(reason);
    // With no next step to announce, the line tells why the run ended.
    Item<QLabel>(kNextStep)->setText(reason);
    Item<QLabel>(kWaiting)->clear();
    UpdateButtons();
}

// Puts a question to the user and passes true to answer for OK and false for Abort. It returns at
// once and the answer comes later from the button's signal. Only one question is open at a time:
// an earlier one is closed and gets no answer.
void CProtocolPage::Ask(const QString& text, std::function<void(bool)> answer) {
    CancelAsk();
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Protocol"), text,
                                QMessageBox::Ok | QMessageBox::Abort, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The page stays usable while the question is open, so the run can still be held, skipped or
    // aborted.
    box->setModal(false);
    // The Escape key counts as a click on Abort, so it answers false.
    box->setEscapeButton(QMessageBox::Abort);
    // The callback is captured by value because it is called after Ask has returned.
    connect(box, &QMessageBox::buttonClicked, this, [box, answer](QAbstractButton* button) {
        answer(box->standardButton(button) == QMessageBox::Ok);
    });
    m_askBox = box;
    box->show();
}

// Withdraws the open question, if there is one. The connection is cut before the box closes, so
// closing it cannot be taken for an answer.
void CProtocolPage::CancelAsk() {
    if (m_askBox) {
        disconnect(m_askBox, nullptr, this, nullptr);
        m_askBox->close();
        m_askBox = nullptr;
    }
}
