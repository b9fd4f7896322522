#include "gui/pages/ProtocolPage.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>

#include "board/ICommandGate.h"
#include "gui/pages/ProtocolPageIds.h"
#include "gui/widgets/UserPrompts.h"
#include "protocol/ProtocolFile.h"

using namespace ProtocolPageIds;

namespace {

constexpr int kColumnStep = 0;
constexpr int kColumnValues = 1;
constexpr int kColumnCheck = 2;
constexpr int kPathRole = Qt::UserRole;
constexpr int kRunDisplayMs = 200;

const ProtocolStep::Type kAddTypes[] = {ProtocolStep::Type::Set,    ProtocolStep::Type::Ramp,
                                        ProtocolStep::Type::Wait,   ProtocolStep::Type::WaitUntil,
                                        ProtocolStep::Type::Repeat, ProtocolStep::Type::Note,
                                        ProtocolStep::Type::Ask};

// Only the values column is edited in place; the others are computed.
class ReadOnlyDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&,
                          const QModelIndex&) const override {
        return nullptr;
    }
};

// A new step that checks clean on a board with the usual drivers.
ProtocolStep DefaultStep(ProtocolStep::Type type) {
    ProtocolStep step;
    step.type = type;
    switch (type) {
        case ProtocolStep::Type::Set:
            step.channel = 1;
            step.on = false;
            break;
        case ProtocolStep::Type::Ramp:
            step.channel = 1;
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

QString Clock(qint64 ms) {
    const qint64 s = std::max<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString PathNumber(const StepPath& path) {
    QStringList numbers;
    for (int index : path)
        numbers << QString::number(index + 1);
    return numbers.join(QLatin1Char('.'));
}

QString ChooseFile(QWidget* owner, bool save) {
    const QString filter = QStringLiteral("Protocols (*.json);;All files (*)");
    return save ? QFileDialog::getSaveFileName(owner, QStringLiteral("Save protocol"), {}, filter)
                : QFileDialog::getOpenFileName(owner, QStringLiteral("Load protocol"), {}, filter);
}

}  // namespace

CProtocolPage::CProtocolPage(QWidget* parent) : CPageBase(CDialogTemplate::DialogFont(), parent) {}

CProtocolPage::~CProtocolPage() {
    CancelAsk();
    if (m_runner != nullptr) {
        disconnect(m_runner, nullptr, this, nullptr);
        // The runner would ask a page that is gone; a run without its page stops safely.
        if (m_runner->IsActive())
            m_runner->Abort(QStringLiteral("The Protocol page closed."));
    }
}

void CProtocolPage::InitDialog() {
    auto* load =
        m_template.Place(new QPushButton(QStringLiteral("Load..."), this), kLoad, 7, 7, 50, 14);
    connect(load, &QPushButton::clicked, this, &CProtocolPage::OnLoad);
    auto* save =
        m_template.Place(new QPushButton(QStringLiteral("Save..."), this), kSave, 60, 7, 50, 14);
    connect(save, &QPushButton::clicked, this, &CProtocolPage::OnSave);
    m_template.Place(new QLabel(QStringLiteral("New protocol"), this), kName, 116, 10, 157, 8);

    m_steps = m_template.Place(new QTreeWidget(this), kSteps, 7, 25, 266, 145);
    m_steps->setColumnCount(3);
    m_steps->setHeaderLabels(
        {QStringLiteral("Step"), QStringLiteral("Values"), QStringLiteral("Check")});
    m_steps->setSelectionMode(QAbstractItemView::SingleSelection);
    m_steps->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::SelectedClicked);
    m_steps->setItemDelegateForColumn(kColumnStep, new ReadOnlyDelegate(m_steps));
    m_steps->setItemDelegateForColumn(kColumnCheck, new ReadOnlyDelegate(m_steps));
    // Each column as wide as its longest text, never cut short: a wide step
    // scrolls sideways instead.
    m_steps->header()->setStretchLastSection(false);
    m_steps->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_steps->setTextElideMode(Qt::ElideNone);
    connect(m_steps, &QTreeWidget::itemChanged, this, &CProtocolPage::OnItemChanged);
    connect(m_steps, &QTreeWidget::itemSelectionChanged, this, &CProtocolPage::UpdateButtons);

    auto* addType = m_template.Place(new QComboBox(this), kAddType, 7, 174, 64, 12);
    for (ProtocolStep::Type type : kAddTypes)
        addType->addItem(StepTypeName(type));
    auto* add =
        m_template.Place(new QPushButton(QStringLiteral("Add"), this), kAdd, 74, 173, 40, 14);
    add->setToolTip(QStringLiteral(
        "Adds a step after the selected one; with a repeat selected, at the end of its steps."));
    connect(add, &QPushButton::clicked, this, &CProtocolPage::OnAdd);
    auto* remove = m_template.Place(new QPushButton(QStringLiteral("Remove"), this), kRemove, 117,
                                    173, 40, 14);
    connect(remove, &QPushButton::clicked, this, &CProtocolPage::OnRemove);
    auto* up =
        m_template.Place(new QPushButton(QStringLiteral("Up"), this), kMoveUp, 160, 173, 40, 14);
    connect(up, &QPushButton::clicked, this, [this] { OnMove(-1); });
    auto* down = m_template.Place(new QPushButton(QStringLiteral("Down"), this), kMoveDown, 203,
                                  173, 40, 14);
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
    auto* next = m_template.Place(new QLabel(this), kNextStep, 13, 266, 255, 20);
    next->setWordWrap(true);
    next->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // A larger page gives its room to the steps; what lies below them keeps
    // to the page's foot.
    {
        using A = CDialogTemplate::Anchor;
        m_template.SetAnchors(GetDlgItem(kName), A::StretchRight);
        m_template.SetAnchors(m_steps, A::StretchRight | A::StretchBottom);
        for (int id : {kAddType, kAdd, kRemove, kMoveUp, kMoveDown, kStart, kHold, kSkip, kAbort,
                       kElapsed, kRemaining})
            m_template.SetAnchors(GetDlgItem(id), A::FollowBottom);
        m_template.SetAnchors(GetDlgItem(kRunState), A::FollowBottom | A::FollowRight);
        for (QWidget* wide :
             {GetDlgItem(kFindings), GetDlgItem(kNextStep), static_cast<QWidget*>(runBox)})
            m_template.SetAnchors(wide, A::FollowBottom | A::StretchRight);
    }

    // Only while a run is on: the page costs nothing otherwise.
    m_runTimer = new QTimer(this);
    m_runTimer->setInterval(kRunDisplayMs);
    connect(m_runTimer, &QTimer::timeout, this, &CProtocolPage::UpdateRunDisplay);

    Rebuild();
}

void CProtocolPage::SetRunner(ProtocolRunner* runner) {
    if (m_runner != nullptr)
        disconnect(m_runner, nullptr, this, nullptr);
    m_runner = runner;
    if (m_runner == nullptr)
        return;
    connect(m_runner, &ProtocolRunner::started, this, [this] {
        if (!m_startingHere)
            ShowOutsideRun();
        m_runTimer->start();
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

ProtocolRunner* CProtocolPage::UseGate(ICommandGate& gate, IQuantityReader* reader) {
    SetRunner(nullptr);
    m_ownRunner.reset();
    m_ownClock = std::make_unique<SteadyClock>();
    m_ownRunner = std::make_unique<ProtocolRunner>(gate, *m_ownClock, reader, this);
    SetRunner(m_ownRunner.get());
    UpdateButtons();
    return m_ownRunner.get();
}

void CProtocolPage::SetContextProvider(std::function<ProtocolContext()> provider) {
    m_contextProvider = std::move(provider);
    Recheck();
}

void CProtocolPage::SetFileChooser(std::function<QString(bool)> chooser) {
    m_fileChooser = std::move(chooser);
}

bool CProtocolPage::Running() const {
    return m_runner != nullptr && m_runner->IsActive();
}

bool CProtocolPage::LoadFile(const QString& path) {
    const ProtocolFile::LoadResult result = ProtocolFile::Load(path);
    if (!result.protocol) {
        Prompts().MessageBox(this, result.error, QStringLiteral("Protocol"), QMessageBox::Warning,
                             QMessageBox::Ok);
        return false;
    }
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
    Rebuild();
    return true;
}

void CProtocolPage::SetProtocol(const Protocol& protocol) {
    m_protocol = protocol;
    m_highlighted.clear();
    Rebuild();
}

void CProtocolPage::OnLoad() {
    if (Running())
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

std::vector<ProtocolStep>* CProtocolPage::ListOf(const StepPath& path, int* index) {
    if (path.isEmpty())
        return nullptr;
    std::vector<ProtocolStep>* list = &m_protocol.steps;
    if (path.size() > 1) {
        ProtocolStep* parent = StepAt(m_protocol.steps, path.first(path.size() - 1));
        if (parent == nullptr)
            return nullptr;
        list = &parent->steps;
    }
    *index = path.last();
    return *index >= 0 && *index < static_cast<int>(list->size()) ? list : nullptr;
}

void CProtocolPage::OnAdd() {
    if (Running())
        return;
    const int typeIndex = Item<QComboBox>(kAddType)->currentIndex();
    if (typeIndex < 0)
        return;
    const ProtocolStep step = DefaultStep(kAddTypes[typeIndex]);
    const StepPath selected = SelectedPath();
    StepPath added;
    ProtocolStep* selectedStep = StepAt(m_protocol.steps, selected);
    int index = 0;
    if (selectedStep == nullptr) {
        m_protocol.steps.push_back(step);
        added = {static_cast<int>(m_protocol.steps.size()) - 1};
    } else if (selectedStep->type == ProtocolStep::Type::Repeat) {
        selectedStep->steps.push_back(step);
        added = selected;
        added.append(static_cast<int>(selectedStep->steps.size()) - 1);
    } else if (std::vector<ProtocolStep>* list = ListOf(selected, &index)) {
        list->insert(list->begin() + index + 1, step);
        added = selected;
        added.last() = index + 1;
    }
    Rebuild();
    SelectPath(added);
}

void CProtocolPage::OnRemove() {
    if (Running())
        return;
    StepPath selected = SelectedPath();
    int index = 0;
    std::vector<ProtocolStep>* list = ListOf(selected, &index);
    if (list == nullptr)
        return;
    list->erase(list->begin() + index);
    Rebuild();
    // The step that took its place, or the one before, or the parent.
    if (index >= static_cast<int>(list->size()))
        --index;
    if (index >= 0)
        selected.last() = index;
    else
        selected.removeLast();
    SelectPath(selected);
}

void CProtocolPage::OnMove(int delta) {
    if (Running())
        return;
    StepPath selected = SelectedPath();
    int index = 0;
    std::vector<ProtocolStep>* list = ListOf(selected, &index);
    const int target = index + delta;
    if (list == nullptr || target < 0 || target >= static_cast<int>(list->size()))
        return;
    std::swap((*list)[static_cast<std::size_t>(index)], (*list)[static_cast<std::size_t>(target)]);
    selected.last() = target;
    Rebuild();
    SelectPath(selected);
}

void CProtocolPage::OnItemChanged(QTreeWidgetItem* item, int column) {
    if (m_rebuilding || column != kColumnValues)
        return;
    const StepPath path = item->data(kColumnStep, kPathRole).value<StepPath>();
    ProtocolStep* step = StepAt(m_protocol.steps, path);
    if (step == nullptr)
        return;
    QString error;
    const bool ok =
        ProtocolFile::ParseStepFields(step->type, item->text(kColumnValues), *step, &error);
    m_rebuilding = true;
    // Shown as the file would write it; a refused edit goes back to the old values.
    item->setText(kColumnValues, ProtocolFile::StepFieldsText(*step));
    item->setToolTip(kColumnValues, SummarizeStep(*step));
    m_rebuilding = false;
    Recheck();
    if (!ok) {
        const QString text = DescribePath(m_protocol.steps, path) + QStringLiteral(": ") + error;
        // After the editor has closed: a box inside the commit would stand in its way.
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                Prompts().MessageBox(this, text, QStringLiteral("Protocol"), QMessageBox::Warning,
                                     QMessageBox::Ok);
            },
            Qt::QueuedConnection);
    }
}

void CProtocolPage::Rebuild() {
    if (m_steps == nullptr)
        return;
    const StepPath selected = SelectedPath();
    m_rebuilding = true;
    m_steps->clear();
    AddItems(nullptr, m_protocol.steps, {});
    m_steps->expandAll();
    m_rebuilding = false;
    QString name = m_protocol.name.isEmpty() ? QStringLiteral("New protocol") : m_protocol.name;
    if (!m_path.isEmpty())
        name += QStringLiteral(" (") + QFileInfo(m_path).fileName() + QLatin1Char(')');
    Item<QLabel>(kName)->setText(name);
    SelectPath(selected);
    Recheck();
}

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
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
        AddItems(item, step.steps, path);
    }
}

void CProtocolPage::Recheck() {
    if (m_steps == nullptr)
        return;
    m_findings =
        CheckProtocol(m_protocol, m_contextProvider ? m_contextProvider() : ProtocolContext{});
    m_rebuilding = true;
    // Clear every row, then mark the rows with findings.
    QList<QTreeWidgetItem*> pending;
    for (int i = 0; i < m_steps->topLevelItemCount(); ++i)
        pending.append(m_steps->topLevelItem(i));
    while (!pending.isEmpty()) {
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
        if (item == nullptr) {
            general << finding.Text();
            continue;
        }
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
    Item<QLabel>(kFindings)->setText(summary);
    UpdateButtons();
}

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

StepPath CProtocolPage::SelectedPath() const {
    if (m_steps == nullptr)
        return {};
    const QList<QTreeWidgetItem*> items = m_steps->selectedItems();
    return items.isEmpty() ? StepPath{}
                           : items.first()->data(kColumnStep, kPathRole).value<StepPath>();
}

void CProtocolPage::SelectPath(const StepPath& path) {
    QTreeWidgetItem* item = ItemAt(path);
    m_steps->clearSelection();
    if (item != nullptr) {
        item->setSelected(true);
        m_steps->setCurrentItem(item);
    }
    UpdateButtons();
}

void CProtocolPage::UpdateButtons() {
    if (m_steps == nullptr)
        return;
    const bool running = Running();
    const bool selected = !SelectedPath().isEmpty();
    for (int id : {kLoad, kAdd, kAddType})
        GetDlgItem(id)->setEnabled(!running);
    for (int id : {kRemove, kMoveUp, kMoveDown})
        GetDlgItem(id)->setEnabled(!running && selected);
    // The list stays readable during a run but cannot change under it.
    m_steps->setEditTriggers(running ? QAbstractItemView::NoEditTriggers
                                     : QAbstractItemView::DoubleClicked |
                                           QAbstractItemView::EditKeyPressed |
                                           QAbstractItemView::SelectedClicked);
    GetDlgItem(kStart)->setEnabled(!running && m_runner != nullptr && m_findings.isEmpty());
    for (int id : {kHold, kSkip, kAbort})
        GetDlgItem(id)->setEnabled(running);
    const bool held = running && m_runner->GetState() == ProtocolRunner::State::Held;
    Item<QPushButton>(kHold)->setText(held ? QStringLiteral("Resume") : QStringLiteral("Hold"));
}

void CProtocolPage::OnStart() {
    if (m_runner == nullptr || Running())
        return;
    Recheck();
    QString error;
    m_startingHere = true;
    const bool started = m_runner->Start(
        m_protocol, m_contextProvider ? m_contextProvider() : ProtocolContext{}, &error);
    m_startingHere = false;
    if (!started) {
        Prompts().MessageBox(this, error, QStringLiteral("Protocol"), QMessageBox::Warning,
                             QMessageBox::Ok);
    }
}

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

void CProtocolPage::HighlightStep(const StepPath& path) {
    if (QTreeWidgetItem* old = ItemAt(m_highlighted)) {
        for (int c = 0; c < 3; ++c) {
            old->setBackground(c, QBrush());
            QFont font = old->font(c);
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

void CProtocolPage::UpdateRunDisplay() {
    if (!Running())
        return;
    const bool held = m_runner->GetState() == ProtocolRunner::State::Held;
    Item<QLabel>(kRunState)->setText(held ? QStringLiteral("Held") : QStringLiteral("Running"));
    Item<QLabel>(kElapsed)->setText(QStringLiteral("Elapsed ") + Clock(m_runner->ElapsedMs()));
    bool exact = true;
    const qint64 remaining = m_runner->RemainingMs(&exact);
    Item<QLabel>(kRemaining)
        ->setText((exact ? QStringLiteral("Remaining ") : QStringLiteral("Remaining up to ")) +
                  Clock(remaining + (exact ? 0 : 999)));
    const StepPath next = m_runner->NextStep();
    const ProtocolStep* step = StepAt(m_runner->CurrentProtocol().steps, next);
    Item<QLabel>(kNextStep)->setText(
        step == nullptr ? QStringLiteral("Next: end of the protocol")
                        : QStringLiteral("Next: %1 %2")
                              .arg(DescribePath(m_runner->CurrentProtocol().steps, next),
                                   SummarizeStep(*step)));
}

void CProtocolPage::ShowOutsideRun() {
    if (!m_editing)
        m_editing = Editing{m_protocol, m_path};
    m_path.clear();
    SetProtocol(m_runner->CurrentProtocol());
    Item<QLabel>(kName)->setText(
        (m_protocol.name.isEmpty() ? QStringLiteral("Protocol") : m_protocol.name) +
        QStringLiteral(" (started by a script)"));
}

void CProtocolPage::OnRunFinished(ProtocolRunner::Outcome outcome, const QString& reason) {
    m_runTimer->stop();
    HighlightStep({});
    if (m_editing) {
        m_path = m_editing->path;
        SetProtocol(m_editing->protocol);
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
    Item<QLabel>(kNextStep)->setText(reason);
    UpdateButtons();
}

void CProtocolPage::Ask(const QString& text, std::function<void(bool)> answer) {
    CancelAsk();
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Protocol"), text,
                                QMessageBox::Ok | QMessageBox::Abort, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->setEscapeButton(QMessageBox::Abort);
    connect(box, &QMessageBox::buttonClicked, this, [box, answer](QAbstractButton* button) {
        answer(box->standardButton(button) == QMessageBox::Ok);
    });
    m_askBox = box;
    box->show();
}

void CProtocolPage::CancelAsk() {
    if (m_askBox) {
        disconnect(m_askBox, nullptr, this, nullptr);
        m_askBox->close();
        m_askBox = nullptr;
    }
}
