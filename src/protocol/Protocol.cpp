/*
 * Turns protocol steps into text and into planned run times, and finds a step inside the nested
 * step lists. A repeat step holds its own list, so the path functions walk down one index per
 * level, and the two PlannedDurationMs overloads call each other to reach every depth.
 * SummarizeStep builds its wording from the condition, duration and key helpers. The functions
 * keep no state between calls and read only their arguments and constant tables, apart from the
 * exact flag that the planning functions may clear for their caller.
 */
#include "protocol/Protocol.h"

#include <iterator>
#include <limits>

#include "board/Quantities.h"

namespace {

// The position in the table is the type number, and both RegulationTypeKey and
// RegulationTypeFromKey rely on it. Reordering or inserting entries changes what an existing
// number means; "indirect" is 3 here.
const char* const kRegulationKeys[] = {"none", "lowDirect", "highDirect", "indirect", "volume"};
const char* const kFluidKeys[] = {"water", "ipa"};

// Ten significant digits keep a value such as 1234567.5 whole, where the six digits QString uses
// by default would round it.
QString Number(double v) {
    return QString::number(v, 'g', 10);
}

constexpr qint64 kLongest = std::numeric_limits<qint64>::max();

// Durations are never negative; sums and products stop at the largest value.
qint64 SaturatingAdd(qint64 a, qint64 b) {
    // Compares against the room left instead of adding first, because signed overflow is undefined
    // behaviour. This holds only while b is not negative.
    return a > kLongest - b ? kLongest : a + b;
}

// The division tells whether the product would pass the limit without computing it. The test for
// zero comes first, since it guards the division; a zero b then gives 0.
qint64 SaturatingMultiply(qint64 a, qint64 b) {
    return b != 0 && a > kLongest / b ? kLongest : a * b;
}

QString ChannelName(int channel) {
    return QStringLiteral("CH%1").arg(channel);
}

}  // namespace

// Above and Below exclude the limit itself, Between includes both ends: with low 5, a value of
// exactly 5 fails Above but passes Between. A NaN value meets none of them. The hold time is not
// looked at here, only the single value.
bool ProtocolCondition::IsMet(double value) const {
    switch (test) {
        case Test::Above:
            return value > low;
        case Test::Below:
            return value < high;
        case Test::Between:
            return value >= low && value <= high;
    }
    return false;
}

QString ProtocolCondition::Describe() const {
    const QString unit = QuantityUnit(quantity);
    // The space belongs to the unit, so a quantity without one leaves no trailing blank.
    const QString u = unit.isEmpty() ? QString() : QLatin1Char(' ') + unit;
    QString text = QuantityKey(quantity);
    switch (test) {
        case Test::Above:
            text += QStringLiteral(" above ") + Number(low) + u;
            break;
        case Test::Below:
            text += QStringLiteral(" below ") + Number(high) + u;
            break;
        case Test::Between:
            text += QStringLiteral(" between ") + Number(low) + QStringLiteral(" and ") +
                    Number(high) + u;
            break;
    }
    // A hold of 2000 ms adds " for 2 s"; without a hold the text ends after the limits.
    if (holdMs > 0)
        text += QStringLiteral(" for ") + FormatSeconds(holdMs);
    return text;
}

// Each index picks a step from the current list, then that step's own list becomes the next one.
// An empty path or an index out of range at any level gives nullptr. The pointer refers into the
// caller's vectors, so it dangles once the list holding the step reallocates.
const ProtocolStep* StepAt(const std::vector<ProtocolStep>& steps, const StepPath& path) {
    const std::vector<ProtocolStep>* list = &steps;
    const ProtocolStep* step = nullptr;
    for (int index : path) {
        if (index < 0 || index >= static_cast<int>(list->size()))
            return nullptr;
        step = &(*list)[static_cast<std::size_t>(index)];
        list = &step->steps;
    }
    return step;
}

ProtocolStep* StepAt(std::vector<ProtocolStep>& steps, const StepPath& path) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting the const away is allowed because the caller passed a list that is not const.
    return const_cast<ProtocolStep*>(StepAt(std::as_const(steps), path));
}

QString StepTypeName(ProtocolStep::Type type) {
    switch (type) {
        case ProtocolStep::Type::Set:
            return QStringLiteral("set");
        case ProtocolStep::Type::Ramp:
            return QStringLiteral("ramp");
        case ProtocolStep::Type::Wait:
            return QStringLiteral("wait");
        case ProtocolStep::Type::WaitUntil:
            return QStringLiteral("waitUntil");
        case ProtocolStep::Type::Repeat:
            return QStringLiteral("repeat");
        case ProtocolStep::Type::Note:
            return QStringLiteral("note");
        case ProtocolStep::Type::Ask:
            return QStringLiteral("ask");
    }
    return {};
}

// Path {2, 0} to a set step inside a repeat reads "step 3.1 (repeat > set)": indexes count from 0,
// the shown numbers from 1. A path that does not fit the steps still gets all its numbers, but
// words only for the levels that were found.
QString DescribePath(const std::vector<ProtocolStep>& steps, const StepPath& path) {
    QStringList numbers;
    QStringList words;
    const std::vector<ProtocolStep>* list = &steps;
    for (int index : path) {
        numbers << QString::number(index + 1);
        if (index >= 0 && index < static_cast<int>(list->size())) {
            const ProtocolStep& step = (*list)[static_cast<std::size_t>(index)];
            words << StepTypeName(step.type);
            list = &step.steps;
        } else {
            // Static, because list keeps pointing at it after this block ends. Being empty, it
            // makes every deeper index miss as well.
            static const std::vector<ProtocolStep> kNone;
            list = &kNone;
        }
    }
    QString text = QStringLiteral("step ") + numbers.join(QLatin1Char('.'));
    if (!words.isEmpty())
        text += QStringLiteral(" (") + words.join(QStringLiteral(" > ")) + QLatin1Char(')');
    // Only the board of the step the path ends at is named, not that of a repeat around it. StepAt
    // gives null for a path that does not fit, so the pointer is tested before the board is read.
    if (const ProtocolStep* step = StepAt(steps, path); step && !step->board.isEmpty())
        text += QStringLiteral(" on ") + step->board;
    return text;
}

// 1500 ms becomes "1.5 s" and 2000 ms "2 s", as the 'g' format drops trailing zeros.
QString FormatSeconds(qint64 ms) {
    return QString::number(static_cast<double>(ms) / 1000.0, 'g', 10) + QStringLiteral(" s");
}

QString SummarizeStep(const ProtocolStep& step) {
    switch (step.type) {
        case ProtocolStep::Type::Set: {
            QStringList parts;
            switch (step.target) {
                case ProtocolStep::Target::Channel:
                    parts << ChannelName(step.channel);
                    // The channel settings are optional, and only those the step carries are
                    // listed. The test asks whether a value is present, so a frequency of 0 still
                    // shows.
                    if (step.frequency)
                        parts << QStringLiteral("frequency %1 Hz").arg(*step.frequency);
                    if (step.amplitude)
                        parts << QStringLiteral("amplitude %1 V").arg(*step.amplitude);
                    if (step.flow)
                        parts << QStringLiteral("flow %1 ul/min").arg(*step.flow);
                    if (step.shape)
                        parts << QStringLiteral("shape %1").arg(*step.shape);
                    if (step.on)
                        parts << (*step.on ? QStringLiteral("on") : QStringLiteral("off"));
                    break;
                case ProtocolStep::Target::Valve:
                    parts << QStringLiteral("valve %1").arg(step.valve)
                          << (step.open ? QStringLiteral("open") : QStringLiteral("closed"));
                    break;
                case ProtocolStep::Target::Fluid:
                    parts << QStringLiteral("fluid") << FluidKey(step.fluid);
                    break;
                case ProtocolStep::Target::Regulation:
                    parts << QStringLiteral("regulation");
                    if (step.regulationType)
                        parts << RegulationTypeKey(*step.regulationType);
                    if (step.regulationTarget)
                        parts << QStringLiteral("target %1").arg(*step.regulationTarget);
                    if (step.regulationRunning)
                        parts << (*step.regulationRunning ? QStringLiteral("start")
                                                          : QStringLiteral("stop"));
                    break;
            }
            return QStringLiteral("set ") + parts.join(QLatin1Char(' '));
        }
        case ProtocolStep::Type::Ramp: {
            QString what;
            switch (step.rampOf) {
                case ProtocolStep::RampOf::Frequency:
                    what = ChannelName(step.channel) + QStringLiteral(" frequency");
                    break;
                case ProtocolStep::RampOf::Amplitude:
                    what = ChannelName(step.channel) + QStringLiteral(" amplitude");
                    break;
                case ProtocolStep::RampOf::RegulationTarget:
                    what = QStringLiteral("regulation target");
                    break;
            }
            // A ramp without a start value shows "..." in its place.
            const QString from = step.from ? QString::number(*step.from) : QStringLiteral("...");
            return QStringLiteral("ramp %1 %2 -> %3 in %4")
                .arg(what, from, QString::number(step.to), FormatSeconds(step.durationMs));
        }
        case ProtocolStep::Type::Wait:
            return QStringLiteral("wait ") + FormatSeconds(step.durationMs);
        case ProtocolStep::Type::WaitUntil:
            return QStringLiteral("wait until %1 (timeout %2, then %3)")
                .arg(step.condition.Describe(), FormatSeconds(step.timeoutMs),
                     step.abortOnTimeout ? QStringLiteral("abort") : QStringLiteral("go on"));
        case ProtocolStep::Type::Repeat:
            if (step.until)
                return QStringLiteral("repeat until ") + step.until->Describe();
            return QStringLiteral("repeat %1 times").arg(step.count);
        case ProtocolStep::Type::Note:
            return QStringLiteral("note: ") + step.text;
        case ProtocolStep::Type::Ask:
            return QStringLiteral("ask: ") + step.text;
    }
    return {};
}

// Gives the planned milliseconds of one step. exact may be null; it is only ever set to false,
// never to true, so the caller has to start it as true. One flag can thus gather the answer over a
// whole tree of steps.
qint64 PlannedDurationMs(const ProtocolStep& step, bool* exact) {
    switch (step.type) {
        case ProtocolStep::Type::Ramp:
        case ProtocolStep::Type::Wait:
            return step.durationMs;
        case ProtocolStep::Type::WaitUntil:
            if (exact)
                *exact = false;
            // Counts the full timeout, although the condition may be met sooner; hence the cleared
            // flag.
            return step.timeoutMs;
        case ProtocolStep::Type::Repeat: {
            const qint64 pass = PlannedDurationMs(step.steps, exact);
            if (step.until) {
                if (exact)
                    *exact = false;
                // The number of passes depends on a measured value, so a single pass stands for
                // the whole loop.
                return pass;
            }
            if (step.count < 1)
                return 0;
            // A body that takes no time is planned with kIdlePassMs between passes: 3 passes have
            // 2 gaps, a single pass has none. Multiplying the pass time would give 0 for any
            // count.
            if (pass == 0)
                return SaturatingMultiply(kIdlePassMs, step.count - 1);
            return SaturatingMultiply(pass, step.count);
        }
        case ProtocolStep::Type::Ask:
            if (exact)
                *exact = false;
            // How long the user takes to answer is unknown, so the question adds no time but makes
            // the total inexact.
            return 0;
        case ProtocolStep::Type::Set:
        case ProtocolStep::Type::Note:
            return 0;
    }
    return 0;
}

// Steps run one after another, so their times add up, stopping at the largest value. An empty list
// gives 0 and leaves exact as it was.
qint64 PlannedDurationMs(const std::vector<ProtocolStep>& steps, bool* exact) {
    qint64 total = 0;
    for (const ProtocolStep& step : steps)
        total = SaturatingAdd(total, PlannedDurationMs(step, exact));
    return total;
}

// Channels 1 to 4 share group 0 and channel 5 has group 1; every other number falls into group 2,
// with no range check.
int FrequencyGroupOf(int channel) {
    if (channel >= 1 && channel <= 4)
        return 0;
    return channel == 5 ? 1 : 2;
}

// Differs from FrequencyGroupOf for the remaining channels: they have no shape group, which -1
// tells, so test the result before using it as an index.
int ShapeGroupOf(int channel) {
    if (channel >= 1 && channel <= 4)
        return 0;
    return channel == 5 ? 1 : -1;
}

// A number outside the table gives an empty string, which includes the -1 that
// RegulationTypeFromKey returns for an unknown key.
QString RegulationTypeKey(int type) {
    if (type < 0 || type >= static_cast<int>(std::size(kRegulationKeys)))
        return {};
    return QString::fromLatin1(kRegulationKeys[type]);
}

// The match is exact and case sensitive: "lowDirect" gives 1, "lowdirect" gives -1.
int RegulationTypeFromKey(const QString& key) {
    for (int i = 0; i < static_cast<int>(std::size(kRegulationKeys)); ++i) {
        if (key == QLatin1String(kRegulationKeys[i]))
            return i;
    }
    return -1;
}

// Works like RegulationTypeKey on the fluid table: 0 gives "water", 1 gives "ipa", anything else
// an empty string.
QString FluidKey(int fluid) {
    if (fluid < 0 || fluid >= static_cast<int>(std::size(kFluidKeys)))
        return {};
    return QString::fromLatin1(kFluidKeys[fluid]);
}

// The reverse of FluidKey, with -1 for an unknown or empty key.
int FluidFromKey(const QString& key) {
    for (int i = 0; i < static_cast<int>(std::size(kFluidKeys)); ++i) {
        if (key == QLatin1String(kFluidKeys[i]))
            return i;
    }
    return -1;
}
