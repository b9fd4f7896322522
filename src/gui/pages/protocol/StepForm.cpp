/*
 * Turns one protocol step into a grid of labelled fields and reads the fields back into a step.
 * Show() takes a step in: it rebuilds the rows when the path or the type changes, Fill() writes
 * the values and UpdateRows() hides the rows that have no meaning for the choices made. A change
 * by the user emits edited() with the row's key, and Step() then gives the step as the form holds
 * it. m_filling keeps the form's own writes from looking like such changes. ShowFindings() sorts
 * messages to the rows by the words in them, so it depends on which rows are visible at that
 * moment.
 */
#include "gui/pages/protocol/StepForm.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <cmath>

#include "board/Quantities.h"
#include "protocol/ProtocolFile.h"

namespace {

// Wide on purpose: the file's rules and the checker say what is allowed,
// beside the field, instead of a box that silently stops at a bound.
constexpr int kLargest = 1000000;
// As seconds this is 1e12 milliseconds, which still fits the qint64 that Ms() returns.
constexpr double kLargestNumber = 1e9;

// The order is that of ProtocolStep::Target: Fill() and Step() cast between the index and the
// enum, and UpdateRows() tests the indexes 0 to 3. Moving a word here would change what a step
// acts on.
const QStringList kActsOn = {QStringLiteral("pump channel"), QStringLiteral("valve"),
                             QStringLiteral("fluid"), QStringLiteral("regulation")};
// The positions stand for an optional switch: 0 is empty, 1 is true, 2 is false. The "running" row
// has other words but keeps the same positions.
const QStringList kSwitch = {QStringLiteral("unchanged"), QStringLiteral("on"),
                             QStringLiteral("off")};
// The order is that of ProtocolCondition::Test, which is cast to and from the index; UpdateRows()
// also relies on 2 being "between".
const QStringList kTests = {QStringLiteral("above"), QStringLiteral("below"),
                            QStringLiteral("between")};

// CH1 sits at index 0, so Fill() subtracts one from the channel and ConditionFromRows' neighbour
// Step() adds it again.
QStringList Channels() {
    QStringList channels;
    for (int c = 1; c <= kChannelCount; ++c)
        channels << QStringLiteral("CH%1").arg(c);
    return channels;
}

// Starts at kind 1, so kind 0 cannot be chosen and index 0 means kind 1. This is the reason for
// the -1 and +1 wherever a quantity meets its box.
QStringList QuantityKeys() {
    QStringList keys;
    for (int k = 1; k < kSensorKindCount; ++k)
        keys << QuantityKey(static_cast<SensorKind>(k));
    return keys;
}

// "unchanged" takes index 0, so a type sits one place further on: type 2 is index 3. The
// arithmetic in Fill() and Step() counts on kFlowControlNone being 0.
QStringList RegulationChoices() {
    QStringList types{QStringLiteral("unchanged")};
    for (int t = kFlowControlNone; t <= kFlowControlVolume; ++t)
        types << RegulationTypeKey(t);
    return types;
}

// Rounds instead of cutting, because a product of doubles can fall just short of the whole number:
// 1000.9999 must become 1001, not 1000.
qint64 Ms(double seconds) {
    return std::llround(seconds * 1000.0);
}

// The argument is the index of the "of" box; an index other than 0 or 1 gets the flow unit.
QString RampUnit(int of) {
    switch (of) {
        case 0:
            return QStringLiteral(" Hz");
        case 1:
            return QStringLiteral(" V");
        default:
            return QStringLiteral(" µl/min");
    }
}

// The steps that act on or read a board (a repeat only with "until").
bool TakesBoard(ProtocolStep::Type type) {
    // A repeat counts here whichever kind it is, since the user can switch to "until" without a
    // rebuild; UpdateRows() hides the board row while the repeat is a counted one.
    return type == ProtocolStep::Type::Set || type == ProtocolStep::Type::Ramp ||
           type == ProtocolStep::Type::WaitUntil || type == ProtocolStep::Type::Repeat;
}

}  // namespace

// The general label is made once here and outlives the rows; Build() only gives it a new place
// below them.
StepForm::StepForm(QWidget* parent) : QWidget(parent) {
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(2, 2, 2, 2);
    m_grid->setVerticalSpacing(2);
    m_grid->setColumnStretch(2, 1);
    m_general = new QLabel(this);
    m_general->setWordWrap(true);
    m_general->setStyleSheet(QStringLiteral("color: #b00000"));
}

// Removes the rows but leaves m_base alone; the empty m_rows is what makes the next Show() build
// again. The widgets are destroyed at once, not later, so a slot of edited() must not lead here
// while the field that sent the signal is still emitting.
void StepForm::Clear() {
    for (Row& row : m_rows) {
        delete row.label;
        delete row.field;
        delete row.reason;
    }
    m_rows.clear();
    m_order.clear();
    // Only taken out of the layout, not deleted: the next form may have another number of rows,
    // and Build() adds the label again under the last one.
    m_grid->removeWidget(m_general);
    m_path.clear();
    m_general->clear();
}

// Can be called after an edit with the step that came out of Step(): with the same path, type and
// field text the widgets stay untouched, so the cursor and a half-typed entry survive. With the
// same path and type but other values, only Fill() runs. Another path or type rebuilds the rows.
void StepForm::Show(const ProtocolStep& step, const StepPath& path) {
    const bool same = !m_rows.isEmpty() && path == m_path && step.type == m_base.type;
    if (same && ProtocolFile::StepFieldsText(Step()) == ProtocolFile::StepFieldsText(step)) {
        // The inner steps have no row in the form, so they are taken over here for Step() to hand
        // back. The rest of m_base may stay old, because only its type and its steps are read
        // later.
        m_base.steps = step.steps;
        return;  // what the user typed is what the list holds
    }
    if (!same) {
        Clear();
        Build(step);
    }
    // Both must be set after Clear(), which empties m_path, and before Fill(), whose closing
    // UpdateRows() chooses the rows by m_base.type.
    m_path = path;
    m_base = step;
    Fill(step);
}

// The words are the pieces of text by which ShowFindings() recognises a message as belonging to
// this row; without any, the key itself serves. A key may be used once per form: a second row
// under it would replace the first in m_rows, and Clear() would no longer delete the first one's
// widgets.
StepForm::Row& StepForm::AddRow(const QString& key, const QString& label, QWidget* field,
                                const QStringList& words) {
    Row row;
    row.label = new QLabel(label, this);
    row.field = field;
    row.field->setObjectName(key);
    row.reason = new QLabel(this);
    row.reason->setWordWrap(true);
    row.reason->setStyleSheet(QStringLiteral("color: #b00000"));
    row.words = words.isEmpty() ? QStringList{key} : words;
    row.label->setBuddy(field);
    const int line = static_cast<int>(m_order.size());
    m_grid->addWidget(row.label, line, 0);
    m_grid->addWidget(row.field, line, 1);
    m_grid->addWidget(row.reason, line, 2);
    // Keeps the order on the form, which m_rows does not. Its size gives the next grid line, and
    // ShowFindings() searches the rows in this order.
    m_order << key;
    return m_rows[key] = row;
}

// A spin box shows its special text at its lowest value, so a box with one gets an extra value
// below the minimum. With minimum 0 and "unchanged" the range starts at -1, and -1 reads
// "unchanged" while 0 remains a real value. With minimum 1 and "no limit" the extra value is 0.
QWidget* StepForm::Spin(const QString& key, int minimum, const QString& special,
                        const QString& suffix) {
    auto* spin = new QSpinBox(this);
    spin->setRange(special.isEmpty() ? minimum : minimum - 1, kLargest);
    spin->setSpecialValueText(special);
    spin->setSuffix(suffix);
    connect(spin, &QSpinBox::valueChanged, this, [this, key] {
        // setValue() from Fill() sends this signal too; without the check, merely showing a step
        // would report edits.
        if (!m_filling) {
            UpdateRows();
            emit edited(key);
        }
    });
    return spin;
}

// Three decimals let a duration in seconds hold whole milliseconds. UpdateRows() is not needed
// after a change, since the visibility of the rows hangs on the choices, not on a number.
QWidget* StepForm::Number(const QString& key) {
    auto* spin = new QDoubleSpinBox(this);
    spin->setRange(-kLargestNumber, kLargestNumber);
    spin->setDecimals(3);
    connect(spin, &QDoubleSpinBox::valueChanged, this, [this, key] {
        if (!m_filling)
            emit edited(key);
    });
    return spin;
}

// The special text would show at the minimum itself; unlike in Spin(), the range gets no extra
// value for it. The cast holds because Number() makes a QDoubleSpinBox.
QWidget* StepForm::Seconds(const QString& key, double minimum, const QString& special) {
    auto* spin = static_cast<QDoubleSpinBox*>(Number(key));
    spin->setRange(minimum, kLargestNumber);
    spin->setSpecialValueText(special);
    spin->setSuffix(QStringLiteral(" s"));
    return spin;
}

QWidget* StepForm::Choice(const QString& key, const QStringList& items) {
    auto* box = new QComboBox(this);
    box->addItems(items);
    // Connected after the items are in, because adding the first item to an empty box moves its
    // index from -1 to 0 and sends this signal.
    connect(box, &QComboBox::currentIndexChanged, this, [this, key] {
        if (!m_filling) {
            // The rows are brought into line before the signal goes out, so that a slot calling
            // ShowFindings() meets the rows that fit the new choice.
            UpdateRows();
            emit edited(key);
        }
    });
    return box;
}

// Makes both bounds whatever the test is; UpdateRows() shows the ones the test uses and relabels
// them. A quantity row also takes messages about a stream or a slot.
void StepForm::AddConditionRows(const QString& prefix) {
    AddRow(QStringLiteral("quantity"), prefix, Choice(QStringLiteral("quantity"), QuantityKeys()),
           QuantityKeys() << QStringLiteral("stream") << QStringLiteral("slot"));
    AddRow(QStringLiteral("test"), QStringLiteral("Test"), Choice(QStringLiteral("test"), kTests));
    AddRow(QStringLiteral("low"), QStringLiteral("Value"), Number(QStringLiteral("low")),
           {QStringLiteral("above"), QStringLiteral("between")});
    AddRow(QStringLiteral("high"), QStringLiteral("Below"), Number(QStringLiteral("high")),
           {QStringLiteral("below")});
}

// Makes all rows that the type can need, also those for choices not made yet. Later choices only
// show or hide them, so a value typed under one choice is still there when the user switches back.
// The keys must match those used in Fill(), UpdateRows() and Step().
void StepForm::Build(const ProtocolStep& step) {
    const QString unchanged = QStringLiteral("unchanged");
    if (TakesBoard(step.type)) {
        auto* board = new QLineEdit(this);
        board->setPlaceholderText(QStringLiteral("the run's own"));
        board->setToolTip(
            QStringLiteral("The name of the board the step acts on or reads; "
                           "empty: the board that runs the protocol."));
        // textEdited comes from typing only, not from setText(), so m_filling need not be checked
        // here.
        connect(board, &QLineEdit::textEdited, this,
                [this] { emit edited(QStringLiteral("board")); });
        AddRow(QStringLiteral("board"), QStringLiteral("Board"), board,
               {QStringLiteral("no board")});
    }
    switch (step.type) {
        case ProtocolStep::Type::Set:
            AddRow(QStringLiteral("actsOn"), QStringLiteral("Acts on"),
                   Choice(QStringLiteral("actsOn"), kActsOn));
            AddRow(QStringLiteral("channel"), QStringLiteral("Channel"),
                   Choice(QStringLiteral("channel"), Channels()),
                   {QStringLiteral("driver installed"), QStringLiteral("no driver")});
            AddRow(QStringLiteral("frequency"), QStringLiteral("Frequency"),
                   Spin(QStringLiteral("frequency"), 0, unchanged, QStringLiteral(" Hz")));
            AddRow(QStringLiteral("amplitude"), QStringLiteral("Amplitude"),
                   Spin(QStringLiteral("amplitude"), 0, unchanged, QStringLiteral(" V")));
            AddRow(QStringLiteral("shape"), QStringLiteral("Shape"),
                   Choice(QStringLiteral("shape"),
                          {unchanged, QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                           QStringLiteral("4")}));
            AddRow(QStringLiteral("on"), QStringLiteral("Switch"),
                   Choice(QStringLiteral("on"), kSwitch),
                   {QStringLiteral("switched on"), QStringLiteral("switch-on")});
            AddRow(QStringLiteral("valve"), QStringLiteral("Valve"),
                   Choice(QStringLiteral("valve"), {QStringLiteral("1"), QStringLiteral("2")}));
            AddRow(
                QStringLiteral("open"), QStringLiteral("Position"),
                Choice(QStringLiteral("open"), {QStringLiteral("closed"), QStringLiteral("open")}));
            AddRow(QStringLiteral("fluid"), QStringLiteral("Fluid"),
                   Choice(QStringLiteral("fluid"), {FluidKey(0), FluidKey(1)}));
            AddRow(QStringLiteral("type"), QStringLiteral("Regulation"),
                   Choice(QStringLiteral("type"), RegulationChoices()),
                   {QStringLiteral("regulation type"), QStringLiteral("driver")});
            AddRow(QStringLiteral("target"), QStringLiteral("Target"),
                   Spin(QStringLiteral("target"), 0, unchanged, QStringLiteral(" µl/min")),
                   {QStringLiteral("target")});
            AddRow(QStringLiteral("running"), QStringLiteral("Run"),
                   Choice(QStringLiteral("running"),
                          {unchanged, QStringLiteral("start"), QStringLiteral("stop")}));
            break;
        case ProtocolStep::Type::Ramp:
            AddRow(QStringLiteral("of"), QStringLiteral("Ramp of"),
                   Choice(QStringLiteral("of"),
                          {QStringLiteral("frequency"), QStringLiteral("amplitude"),
                           QStringLiteral("regulationTarget")}),
                   {QStringLiteral("target")});
            AddRow(QStringLiteral("channel"), QStringLiteral("Channel"),
                   Choice(QStringLiteral("channel"), Channels()),
                   {QStringLiteral("driver installed"), QStringLiteral("no driver")});
            AddRow(QStringLiteral("from"), QStringLiteral("From"),
                   Spin(QStringLiteral("from"), 0, QStringLiteral("as set before"), {}),
                   {QStringLiteral("start value"), QStringLiteral("from")});
            // The spaces around "to" keep it from being found inside a word such as "stop". The
            // box has no unit yet; UpdateRows() sets the one that fits the "of" choice.
            AddRow(
                QStringLiteral("to"), QStringLiteral("To"), Spin(QStringLiteral("to"), 0, {}, {}),
                {QStringLiteral(" to "), QStringLiteral("frequency"), QStringLiteral("amplitude")});
            AddRow(QStringLiteral("duration"), QStringLiteral("Over"),
                   Seconds(QStringLiteral("duration"), 0));
            AddRow(QStringLiteral("period"), QStringLiteral("Every"),
                   Seconds(QStringLiteral("period"), 0));
            break;
        case ProtocolStep::Type::Wait:
            AddRow(QStringLiteral("duration"), QStringLiteral("Wait"),
                   Seconds(QStringLiteral("duration"), 0));
            break;
        case ProtocolStep::Type::WaitUntil:
            AddConditionRows(QStringLiteral("Until"));
            AddRow(QStringLiteral("hold"), QStringLiteral("Holding for"),
                   Seconds(QStringLiteral("hold"), 0));
            AddRow(QStringLiteral("timeout"), QStringLiteral("At most"),
                   Seconds(QStringLiteral("timeout"), 0));
            AddRow(QStringLiteral("onTimeout"), QStringLiteral("Then"),
                   Choice(QStringLiteral("onTimeout"),
                          {QStringLiteral("abort"), QStringLiteral("goOn")}));
            break;
        case ProtocolStep::Type::Repeat:
            AddRow(QStringLiteral("repeat"), QStringLiteral("Repeat"),
                   Choice(QStringLiteral("repeat"),
                          {QStringLiteral("a number of times"), QStringLiteral("until")}));
            AddRow(QStringLiteral("count"), QStringLiteral("Times"),
                   Spin(QStringLiteral("count"), 0, {}, {}),
                   {QStringLiteral("count"), QStringLiteral("empty")});
            AddConditionRows(QStringLiteral("Until"));
            AddRow(QStringLiteral("max"), QStringLiteral("At most"),
                   Spin(QStringLiteral("max"), 1, QStringLiteral("no limit"),
                        QStringLiteral(" passes")));
            break;
        case ProtocolStep::Type::Note:
        case ProtocolStep::Type::Ask: {
            auto* text = new QLineEdit(this);
            connect(text, &QLineEdit::textEdited, this,
                    [this] { emit edited(QStringLiteral("text")); });
            AddRow(QStringLiteral("text"), QStringLiteral("Text"), text);
            break;
        }
    }
    // Added last, when the number of rows is known, and across all three columns.
    m_grid->addWidget(m_general, static_cast<int>(m_order.size()), 0, 1, 3);
}

// Gives 0, the first choice, when the form has no such row.
int StepForm::ChoiceIndex(const QString& key) const {
    auto* box = qobject_cast<QComboBox*>(Field(key));
    return box ? box->currentIndex() : 0;
}

// A missing row gives 0, not the -1 that stands for "unchanged", so an optional value may be read
// only for a type whose rows Build() has made.
int StepForm::SpinValue(const QString& key) const {
    auto* spin = qobject_cast<QSpinBox*>(Field(key));
    return spin ? spin->value() : 0;
}

double StepForm::NumberValue(const QString& key) const {
    auto* spin = qobject_cast<QDoubleSpinBox*>(Field(key));
    return spin ? spin->value() : 0;
}

void StepForm::SetChoice(const QString& key, int index) {
    if (auto* box = qobject_cast<QComboBox*>(Field(key)))
        box->setCurrentIndex(index);
}

// A value outside the box's range is pulled to the nearest bound by the spin box, and Step() then
// returns that bound.
void StepForm::SetSpin(const QString& key, int value) {
    if (auto* spin = qobject_cast<QSpinBox*>(Field(key)))
        spin->setValue(value);
}

void StepForm::SetNumber(const QString& key, double value) {
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(Field(key)))
        spin->setValue(value);
}

// Leaves holdMs out: only the wait has a row for it, and Fill() sets that one itself.
void StepForm::FillCondition(const ProtocolCondition& condition) {
    SetChoice(QStringLiteral("quantity"), static_cast<int>(condition.quantity) - 1);
    SetChoice(QStringLiteral("test"), static_cast<int>(condition.test));
    SetNumber(QStringLiteral("low"), condition.low);
    SetNumber(QStringLiteral("high"), condition.high);
}

// The reverse of FillCondition(); holdMs keeps its default, and Step() adds it for a wait.
ProtocolCondition StepForm::ConditionFromRows() const {
    ProtocolCondition condition;
    condition.quantity = static_cast<SensorKind>(ChoiceIndex(QStringLiteral("quantity")) + 1);
    condition.test = static_cast<ProtocolCondition::Test>(ChoiceIndex(QStringLiteral("test")));
    condition.low = NumberValue(QStringLiteral("low"));
    condition.high = NumberValue(QStringLiteral("high"));
    return condition;
}

// Writes the step into the rows with m_filling set, so no edited() goes out, and calls
// UpdateRows() once at the end, when all choices are in place.
void StepForm::Fill(const ProtocolStep& step) {
    m_filling = true;
    if (auto* board = qobject_cast<QLineEdit*>(Field(QStringLiteral("board"))))
        board->setText(step.board);
    switch (step.type) {
        case ProtocolStep::Type::Set:
            SetChoice(QStringLiteral("actsOn"), static_cast<int>(step.target));
            // Channel 0 gives index -1, which leaves the box without a choice; Step() adds one and
            // returns 0 again.
            SetChoice(QStringLiteral("channel"), step.channel - 1);
            // -1 lies one below the real minimum and shows as "unchanged"; optionalSpin in Step()
            // turns it back into an empty value.
            SetSpin(QStringLiteral("frequency"), step.frequency.value_or(-1));
            SetSpin(QStringLiteral("amplitude"), step.amplitude.value_or(-1));
            SetChoice(QStringLiteral("shape"), step.shape.value_or(0));
            // Empty gives 0, true gives 1 and false gives 2, as in kSwitch; optionalSwitch in
            // Step() reverses it.
            SetChoice(QStringLiteral("on"), step.on ? (*step.on ? 1 : 2) : 0);
            SetChoice(QStringLiteral("valve"), step.valve - 1);
            SetChoice(QStringLiteral("open"), step.open ? 1 : 0);
            SetChoice(QStringLiteral("fluid"), step.fluid);
            SetChoice(QStringLiteral("type"), step.regulationType ? *step.regulationType + 1 : 0);
            SetSpin(QStringLiteral("target"), step.regulationTarget.value_or(-1));
            SetChoice(QStringLiteral("running"),
                      step.regulationRunning ? (*step.regulationRunning ? 1 : 2) : 0);
            break;
        case ProtocolStep::Type::Ramp:
            SetChoice(QStringLiteral("of"), static_cast<int>(step.rampOf));
            SetChoice(QStringLiteral("channel"), step.channel - 1);
            SetSpin(QStringLiteral("from"), step.from.value_or(-1));
            SetSpin(QStringLiteral("to"), step.to);
            SetNumber(QStringLiteral("duration"), double(step.durationMs) / 1000.0);
            SetNumber(QStringLiteral("period"), double(step.periodMs) / 1000.0);
            break;
        case ProtocolStep::Type::Wait:
            SetNumber(QStringLiteral("duration"), double(step.durationMs) / 1000.0);
            break;
        case ProtocolStep::Type::WaitUntil:
            FillCondition(step.condition);
            SetNumber(QStringLiteral("hold"), double(step.condition.holdMs) / 1000.0);
            SetNumber(QStringLiteral("timeout"), double(step.timeoutMs) / 1000.0);
            SetChoice(QStringLiteral("onTimeout"), step.abortOnTimeout ? 0 : 1);
            break;
        case ProtocolStep::Type::Repeat:
            SetChoice(QStringLiteral("repeat"), step.until ? 1 : 0);
            SetSpin(QStringLiteral("count"), step.count);
            // A counted repeat has no condition, yet its hidden rows get a valid one, so that they
            // start from known values if the user switches to "until".
            FillCondition(step.until.value_or(ProtocolCondition{SensorKind::LiquidFlow}));
            SetSpin(QStringLiteral("max"), step.maxCount > 0 ? step.maxCount : 0);
            break;
        case ProtocolStep::Type::Note:
        case ProtocolStep::Type::Ask:
            if (auto* text = qobject_cast<QLineEdit*>(Field(QStringLiteral("text"))))
                text->setText(step.text);
            break;
    }
    m_filling = false;
    UpdateRows();
}

// Only the rows that the choices made so far give a meaning to.
void StepForm::UpdateRows() {
    // Passes over a key without a row, which lets the wait and the repeat share one case though
    // the wait has no "count" or "max". A reason left from the last ShowFindings() comes back with
    // its row, but an empty one stays hidden.
    auto show = [this](const QString& key, bool visible) {
        auto it = m_rows.find(key);
        if (it == m_rows.end())
            return;
        it->label->setVisible(visible);
        it->field->setVisible(visible);
        it->reason->setVisible(visible && !it->reason->text().isEmpty());
    };
    switch (m_base.type) {
        case ProtocolStep::Type::Set: {
            const int acts = ChoiceIndex(QStringLiteral("actsOn"));
            for (const char* key : {"channel", "frequency", "amplitude", "shape", "on"})
                show(QLatin1String(key), acts == 0);
            for (const char* key : {"valve", "open"})
                show(QLatin1String(key), acts == 1);
            show(QStringLiteral("fluid"), acts == 2);
            for (const char* key : {"type", "target", "running"})
                show(QLatin1String(key), acts == 3);
            break;
        }
        case ProtocolStep::Type::Ramp: {
            const int of = ChoiceIndex(QStringLiteral("of"));
            // Index 2 is the regulation target, which belongs to no single channel.
            show(QStringLiteral("channel"), of != 2);
            for (const char* key : {"from", "to"}) {
                if (auto* spin = qobject_cast<QSpinBox*>(Field(QLatin1String(key))))
                    spin->setSuffix(RampUnit(of));
            }
            break;
        }
        case ProtocolStep::Type::WaitUntil:
        case ProtocolStep::Type::Repeat: {
            // A wait always has a condition; a repeat has one only at index 1, "until".
            const bool until = m_base.type == ProtocolStep::Type::WaitUntil ||
                               ChoiceIndex(QStringLiteral("repeat")) == 1;
            const int test = ChoiceIndex(QStringLiteral("test"));
            show(QStringLiteral("count"), !until);
            show(QStringLiteral("max"), until);
            show(QStringLiteral("board"), until);
            for (const char* key : {"quantity", "test"})
                show(QLatin1String(key), until);
            // "above" (0) shows only the low box, "below" (1) only the high one and "between" (2)
            // both, which are then labelled "From" and "To".
            show(QStringLiteral("low"), until && test != 1);
            show(QStringLiteral("high"), until && test != 0);
            // The subscript would insert a row with no widgets for an unknown key. One check is
            // enough, because AddConditionRows() makes "low" and "high" together.
            if (m_rows.contains(QStringLiteral("low"))) {
                m_rows[QStringLiteral("low")].label->setText(test == 2 ? QStringLiteral("From")
                                                                       : QStringLiteral("Value"));
                m_rows[QStringLiteral("high")].label->setText(test == 2 ? QStringLiteral("To")
                                                                        : QStringLiteral("Value"));
            }
            const QString unit =
                QuantityUnit(static_cast<SensorKind>(ChoiceIndex(QStringLiteral("quantity")) + 1));
            for (const char* key : {"low", "high"}) {
                // A quantity without a unit gets no suffix at all, not a lone space.
                if (auto* spin = qobject_cast<QDoubleSpinBox*>(Field(QLatin1String(key))))
                    spin->setSuffix(unit.isEmpty() ? QString() : QLatin1Char(' ') + unit);
            }
            break;
        }
        default:
            break;
    }
}

// Starts from a default step and copies only what belongs to the type, so what is not copied keeps
// its default. The type and the inner steps come from m_base, since the form has no fields for
// them.
ProtocolStep StepForm::Step() const {
    ProtocolStep step;
    step.type = m_base.type;
    step.steps = m_base.steps;
    if (auto* board = qobject_cast<QLineEdit*>(Field(QStringLiteral("board"))))
        step.board = board->text().trimmed();
    // Only a negative value means "not given": -1 becomes empty, while 0 is passed on as a
    // frequency, amplitude or target of 0.
    auto optionalSpin = [this](const char* key) -> std::optional<int> {
        const int value = SpinValue(QLatin1String(key));
        return value < 0 ? std::nullopt : std::optional<int>(value);
    };
    auto optionalSwitch = [this](const char* key) -> std::optional<bool> {
        const int index = ChoiceIndex(QLatin1String(key));
        return index == 0 ? std::nullopt : std::optional<bool>(index == 1);
    };
    switch (step.type) {
        case ProtocolStep::Type::Set:
            step.target = static_cast<ProtocolStep::Target>(ChoiceIndex(QStringLiteral("actsOn")));
            // Only the rows of the chosen target are read; values still held by the hidden rows of
            // the others do not reach the step.
            switch (step.target) {
                case ProtocolStep::Target::Channel:
                    step.channel = ChoiceIndex(QStringLiteral("channel")) + 1;
                    step.frequency = optionalSpin("frequency");
                    step.amplitude = optionalSpin("amplitude");
                    if (const int shape = ChoiceIndex(QStringLiteral("shape")); shape > 0)
                        step.shape = shape;
                    step.on = optionalSwitch("on");
                    break;
                case ProtocolStep::Target::Valve:
                    step.valve = ChoiceIndex(QStringLiteral("valve")) + 1;
                    step.open = ChoiceIndex(QStringLiteral("open")) == 1;
                    break;
                case ProtocolStep::Target::Fluid:
                    step.fluid = ChoiceIndex(QStringLiteral("fluid"));
                    break;
                case ProtocolStep::Target::Regulation:
                    // Index 0 leaves the type empty; index 1 gives type 0, which is a type to set
                    // and not the same as "unchanged".
                    if (const int type = ChoiceIndex(QStringLiteral("type")); type > 0)
                        step.regulationType = type - 1;
                    step.regulationTarget = optionalSpin("target");
                    step.regulationRunning = optionalSwitch("running");
                    break;
            }
            break;
        case ProtocolStep::Type::Ramp:
            step.rampOf = static_cast<ProtocolStep::RampOf>(ChoiceIndex(QStringLiteral("of")));
            step.channel = ChoiceIndex(QStringLiteral("channel")) + 1;
            step.from = optionalSpin("from");
            step.to = SpinValue(QStringLiteral("to"));
            step.durationMs = Ms(NumberValue(QStringLiteral("duration")));
            step.periodMs = Ms(NumberValue(QStringLiteral("period")));
            break;
        case ProtocolStep::Type::Wait:
            step.durationMs = Ms(NumberValue(QStringLiteral("duration")));
            break;
        case ProtocolStep::Type::WaitUntil:
            step.condition = ConditionFromRows();
            step.condition.holdMs = Ms(NumberValue(QStringLiteral("hold")));
            step.timeoutMs = Ms(NumberValue(QStringLiteral("timeout")));
            step.abortOnTimeout = ChoiceIndex(QStringLiteral("onTimeout")) == 0;
            break;
        case ProtocolStep::Type::Repeat:
            // Only one side is filled in: a set "until" is what marks a conditional repeat when
            // Fill() reads the step again.
            if (ChoiceIndex(QStringLiteral("repeat")) == 1) {
                step.until = ConditionFromRows();
                step.maxCount = std::max(0, SpinValue(QStringLiteral("max")));
            } else {
                step.count = SpinValue(QStringLiteral("count"));
                step.board.clear();  // a counted repeat reads no board
            }
            break;
        case ProtocolStep::Type::Note:
        case ProtocolStep::Type::Ask:
            if (auto* text = qobject_cast<QLineEdit*>(Field(QStringLiteral("text"))))
                step.text = text->text();
            break;
    }
    return step;
}

// Gives a finding to the first visible row, in form order, that has one of its words in the
// message, in any case of letters. For a channel step "no driver" lands at "channel". A finding
// that matches no row goes to the general line, after the problem text. With words shared by two
// rows the upper one wins, so the order in Build() matters.
void StepForm::ShowFindings(const QList<ProtocolFinding>& findings, const QString& problem) {
    QMap<QString, QStringList> reasons;
    QStringList general;
    if (!problem.isEmpty())
        general << problem;
    for (const ProtocolFinding& finding : findings) {
        QString owner;
        for (const QString& key : std::as_const(m_order)) {
            const Row& row = m_rows[key];
            // Asks whether the field would show if the form did, so the sorting also works while
            // the form itself is not on screen.
            if (!row.field->isVisibleTo(this))
                continue;
            for (const QString& word : row.words) {
                if (finding.message.contains(word, Qt::CaseInsensitive)) {
                    owner = key;
                    break;
                }
            }
            if (!owner.isEmpty())
                break;
        }
        if (owner.isEmpty())
            general << finding.message;
        else
            reasons[owner] << finding.message;
    }
    // Goes through all rows, also those without a finding, so that reasons from the call before
    // are cleared.
    for (auto it = m_rows.begin(); it != m_rows.end(); ++it) {
        const QString text = reasons.value(it.key()).join(QLatin1Char(' '));
        it->reason->setText(text);
        it->reason->setToolTip(text);
        it->reason->setVisible(!text.isEmpty() && it->field->isVisibleTo(this));
    }
    m_general->setText(general.join(QLatin1Char(' ')));
}

// Returns null for a key the present type has no row for. The getters and setters above rely on
// this, as qobject_cast passes null through.
QWidget* StepForm::Field(const QString& key) const {
    const auto it = m_rows.constFind(key);
    return it == m_rows.cend() ? nullptr : it->field;
}

// An empty text can mean either that the row has no finding or that there is no such row.
QString StepForm::Reason(const QString& key) const {
    const auto it = m_rows.constFind(key);
    return it == m_rows.cend() ? QString() : it->reason->text();
}

QString StepForm::GeneralReason() const {
    return m_general->text();
}
