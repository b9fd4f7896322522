/*
 * Checks a loaded protocol step by step, in the order it is written, and gathers the findings that
 * keep it from running. Values such as frequencies, amplitudes and valve moves become a
 * BoardCommand that AskGate puts to ValueCheck::CheckValues, while faults of the protocol itself,
 * such as an unknown board or a ramp without a start, are added directly. Each board has a record
 * of what earlier steps set on it, so the steps have to be visited in order. CheckStep picks that
 * record into m_board before it calls the methods that read it. RefusalText turns the finished
 * list into one line for the user.
 */
#include "protocol/ProtocolChecker.h"

#include <algorithm>
#include <limits>
#include <map>

#include "board/Quantities.h"
#include "limits/ValueCheck.h"
#include "protocol/IProtocolBoards.h"

namespace {

// Regulation targets as the Regulation page allows them.
constexpr int kMinRegulationTarget = 5;
// The ranges of the two direct types overlap. With a ceiling above them, a target of 700 passes
// for both, 300 only for the low type and 1500 only for the high one.
constexpr int kLowFlowMaxTarget = 1000;
constexpr int kHighFlowMinTarget = 500;

// The pump driver a regulation type needs (kDriverNone: none).
int DriverForRegulation(int type) {
    // Two types share one driver. No regulation, and a number that is not listed, both end in the
    // default and ask for no driver.
    switch (type) {
        case kFlowControlLowDirect:
        case kFlowControlVolume:
            return kDriverSalva;
        case kFlowControlHighDirect:
            return kDriverTovan;
        case kFlowControlIndirect:
            return kDriverAltis;
        default:
            return kDriverNone;
    }
}

using Op = BoardCommand::Op;

// The sentences of a description that start with "Needs".
QStringList NeedSentences(const QString& description) {
    // A sentence runs up to and including its full stop; the last one may lack it and then runs to
    // the end. "Tests the line. Needs a valve. Ends dry." gives just "Needs a valve.".
    QStringList needs;
    qsizetype start = 0;
    while (start < description.size()) {
        // The end found here lies at least one past the start, so each round moves on and the loop
        // ends.
        qsizetype end = description.indexOf(QLatin1Char('.'), start);
        end = end < 0 ? description.size() : end + 1;
        const QString sentence = description.mid(start, end - start).trimmed();
        if (sentence.startsWith(QLatin1String("Needs ")))
            needs << sentence;
        start = end;
    }
    return needs;
}

// Serves one check: findings and board records pile up in the members, so a second Run on the same
// object would start from the state the first one left. It keeps references to the protocol and
// the context, and both must outlive it.
class Checker {
public:
    Checker(const Protocol& protocol, const ProtocolContext& context)
        : m_protocol(protocol), m_context(context) {
        // The run's own board is entered before any step is looked at. Later lookups under the
        // empty name use operator[], which would otherwise make a record whose context is null.
        m_boards[QString()].context = &context;
    }

    QList<ProtocolFinding> Run() {
        if (m_protocol.steps.empty())
            Add({}, QStringLiteral("The protocol has no steps; add at least one."));
        CheckSteps(m_protocol.steps, {});
        // The sum saturates instead of wrapping, so a plan too long to count still compares as
        // greater. A week's wait repeated 60 times makes 420 days and is refused.
        if (PlannedDurationMs(m_protocol.steps) > kMaxPlannedMs) {
            Add({}, QStringLiteral("The protocol's planned length is more than a year (%1); "
                                   "lower the repeat counts or the waits.")
                        .arg(PlannedDays()));
        }
        // A protocol that says what board it needs repeats it when refused:
        // the findings name the step, the sentence names the cure.
        if (!m_findings.isEmpty()) {
            // Done last and only after a finding, because a description that states a need is no
            // reason to refuse a protocol by itself.
            for (const QString& sentence : NeedSentences(m_protocol.description)) {
                Add({}, QStringLiteral("The protocol's description says: %1").arg(sentence));
                // The mark lets RefusalText quote this sentence, where other findings after the
                // first are only counted.
                m_findings.last().need = true;
            }
        }
        return m_findings;
    }

private:
    QString PlannedDays() const {
        const qint64 ms = PlannedDurationMs(m_protocol.steps);
        // The largest qint64 is the mark of a saturated sum and not a length, so it must not be
        // turned into days. Other lengths are given in whole days, with the part day dropped.
        if (ms == std::numeric_limits<qint64>::max())
            return QStringLiteral("too long to count");
        return QStringLiteral("%1 days").arg(ms / (24 * 3600 * 1000LL));
    }

    // What one board offers and what earlier steps on it set, so that a ramp
    // without "from" knows where it starts.
    struct Board {
        // Not owned. For the run's own board it points at the caller's context, for another board
        // at the copy held in the same record.
        const ProtocolContext* context = nullptr;
        ProtocolContext asked;  // a board other than the run's: its context
        // Kept by group because the frequency command is addressed to a group: a value set on one
        // channel is also the known start for the others in its group.
        std::optional<int> frequency[kFrequencyGroupCount];
        // The key is the channel as the user counts it, from 1. A missing entry and an empty value
        // both mean that no earlier step set one.
        std::map<int, std::optional<int>> amplitude;
        std::optional<int> regulationTarget;
        // Stays at none until a set step selects a type. Until then a target is held only to the
        // common minimum and the ceiling.
        int regulationType = kFlowControlNone;
    };

    // The board a step names, or the run's own; nullptr (with a finding) when
    // no board has that name. A board named twice, however spelt, is one.
    Board* BoardOf(const ProtocolStep& step, const StepPath& path) {
        if (step.board.isEmpty())
            return &m_boards[QString()];
        // Without a list of boards, a step that names one is treated like a step with an unknown
        // name.
        const std::optional<IProtocolBoards::Board> found =
            m_context.boards ? m_context.boards->Find(step.board) : std::nullopt;
        if (!found) {
            const QStringList names = m_context.boards ? m_context.boards->Names() : QStringList();
            Add(path, names.isEmpty()
                          ? QStringLiteral("there is no board \"%1\": this run has its own "
                                           "board only; remove \"board\".")
                                .arg(step.board)
                          : QStringLiteral("there is no board \"%1\" (the boards: %2); give one "
                                           "of these names, or none for the run's own board.")
                                .arg(step.board, names.join(QStringLiteral(", "))));
            return nullptr;
        }
        // The run's own board may be named outright. It must lead to the same record as the empty
        // name, or a value set with the name would be unknown to a ramp written without it.
        if (found->own)
            return &m_boards[QString()];
        // Looked up by the name Find returned and not by the step's spelling, so that one board
        // has one history of set values.
        auto it = m_boards.find(found->name);
        if (it == m_boards.end()) {
            // The record goes into the map first and its context pointer is set afterwards,
            // because that pointer aims into the record itself. A std::map does not move its
            // entries when others are added, so the pointer stays good.
            it = m_boards.emplace(found->name, Board{}).first;
            it->second.asked = m_context.boards->ContextOf(step.board);
            it->second.context = &it->second.asked;
        }
        return &it->second;
    }

    // The gate's own verdict on a command the run would send; false (with the
    // gate's reason as the finding) when the gate would refuse it.
    bool AskGate(Op op, int index, int value, const StepPath& path,
                 std::optional<int> groupFrequency = std::nullopt) {
        // Reads the context through m_board, so a board must have been chosen. The optional
        // frequency is passed on for switch commands, where the caller knows at what frequency the
        // channel would run.
        BoardCommand command;
        command.op = op;
        command.index = index;
        command.value = value;
        const ProtocolContext& context = *m_board->context;
        const Verdict verdict = ValueCheck::CheckValues(command, context.driverInstalled,
                                                        context.limits, groupFrequency);
        if (!verdict.allowed)
            Add(path, verdict.text);
        return verdict.allowed;
    }

    void Add(const StepPath& path, const QString& message) {
        ProtocolFinding finding;
        finding.path = path;
        // A finding on the whole protocol has an empty path and no place, and its Text() is then
        // the bare message.
        if (!path.isEmpty())
            finding.where = DescribePath(m_protocol.steps, path);
        finding.message = message;
        m_findings.append(finding);
    }

    void CheckSteps(const std::vector<ProtocolStep>& steps, const StepPath& parent) {
        for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
            // Indices count from 0 here: under the parent path {2} the second step gets {2, 1},
            // which the user reads as step 3.2.
            StepPath path = parent;
            path.append(i);
            CheckStep(steps[static_cast<std::size_t>(i)], path);
        }
    }

    // False (with a finding) when the channel does not exist or has no driver.
    bool CheckChannel(int channel, const StepPath& path) {
        // Has to come before the group and driver lookups, which are made for channels 1 to 6.
        // Callers leave the step when this fails.
        if (channel < 1 || channel > kChannelCount) {
            Add(path,
                QStringLiteral("CH%1 does not exist; the channels are CH1 to CH6.").arg(channel));
            return false;
        }
        // The user counts channels from 1 and the driver lookup from 0, so CH6 is asked for as 5.
        if (!ChannelInstalled(m_board->context->driverInstalled, channel - 1)) {
            Add(path, QStringLiteral("CH%1 has no pump driver installed; install one or use "
                                     "another channel.")
                          .arg(channel));
            return false;
        }
        return true;
    }

    void CheckFrequency(int channel, int value, const StepPath& path) {
        // A frequency is addressed by group, while the amplitude below is addressed by the single
        // channel counted from 0.
        AskGate(Op::SetFrequency, FrequencyGroupOf(channel), value, path);
    }

    void CheckAmplitude(int channel, int value, const StepPath& path) {
        AskGate(Op::SetAmplitude, channel - 1, value, path);
    }

    void CheckRegulationTarget(int value, const StepPath& path) {
        // When the gate refuses the value its reason is already recorded. Leaving here avoids a
        // second finding on the same number.
        if (!AskGate(Op::SetRegulationTarget, 0, value, path))
            return;
        // What the Regulation page allows for the type chosen, within the gate's ceiling.
        int low = kMinRegulationTarget;
        // With a ceiling of 800 the low direct type allows 5 to 800 and the high direct type 500
        // to 800. With a ceiling of 1500 they allow 5 to 1000 and 500 to 1500.
        int high = m_board->context->limits.targetCeiling;
        if (m_board->regulationType == kFlowControlLowDirect)
            high = std::min(high, kLowFlowMaxTarget);
        if (m_board->regulationType == kFlowControlHighDirect)
            low = kHighFlowMinTarget;
        if (value < low || value > high) {
            Add(path, QStringLiteral("regulation target %1 is outside the allowed %2 to %3.")
                          .arg(value)
                          .arg(low)
                          .arg(high));
        }
    }

    void CheckCondition(const ProtocolCondition& condition, const StepPath& path) {
        if (!m_board->context->streams.contains(condition.quantity)) {
            Add(path, QStringLiteral("the condition needs %1, which no sensor slot streams; "
                                     "choose \"%2\" in a slot first.")
                          .arg(QuantityKey(condition.quantity), QuantityLabel(condition.quantity)));
        }
    }

    void CheckStep(const ProtocolStep& step, const StepPath& path) {
        // A repeat touches a board itself only to read its "until" condition. One with a plain
        // count leaves boards to the steps inside it.
        const bool onBoard = step.type == ProtocolStep::Type::Set ||
                             step.type == ProtocolStep::Type::Ramp ||
                             step.type == ProtocolStep::Type::WaitUntil ||
                             (step.type == ProtocolStep::Type::Repeat && step.until);
        if (onBoard) {
            m_board = BoardOf(step, path);
            if (m_board == nullptr) {
                // Nothing can be checked against an unknown board, but the steps inside a repeat
                // choose their own. Going on with them reports their findings in the same pass.
                if (step.type == ProtocolStep::Type::Repeat)
                    CheckSteps(step.steps, path);
                return;
            }
        } else {
            // Steps that use no board still reset the pointer, so it does not keep the board, or
            // the null, of the step before.
            m_board = &m_boards[QString()];
        }
        switch (step.type) {
            case ProtocolStep::Type::Set:
                CheckSet(step, path);
                break;
            case ProtocolStep::Type::Ramp:
                CheckRamp(step, path);
                break;
            case ProtocolStep::Type::WaitUntil:
                CheckCondition(step.condition, path);
                break;
            case ProtocolStep::Type::Repeat:
                if (step.steps.empty())
                    Add(path, QStringLiteral("the repeat has no steps; add some or remove it."));
                // Must come before the inner steps: checking them moves m_board to the boards they
                // name, and the condition would then be held against the wrong one.
                if (step.until)
                    CheckCondition(*step.until, path);
                // The block is walked once, whatever the count. What it sets stays known to the
                // steps after the repeat.
                CheckSteps(step.steps, path);
                break;
            case ProtocolStep::Type::Ask:
                if (!m_context.canAsk)
                    Add(path, QStringLiteral("the ask step needs someone at the window to answer "
                                             "it; remove it, or run the protocol on the Protocol "
                                             "page."));
                break;
            case ProtocolStep::Type::Wait:
            case ProtocolStep::Type::Note:
                break;
        }
    }

    void CheckSet(const ProtocolStep& step, const StepPath& path) {
        switch (step.target) {
            case ProtocolStep::Target::Channel: {
                if (!CheckChannel(step.channel, path))
                    return;
                if (step.frequency) {
                    CheckFrequency(step.channel, *step.frequency, path);
                    // Remembered even when the gate refused it. The value has its finding, and a
                    // later ramp should not add another about a missing start.
                    m_board->frequency[FrequencyGroupOf(step.channel)] = *step.frequency;
                }
                if (step.amplitude) {
                    CheckAmplitude(step.channel, *step.amplitude, path);
                    m_board->amplitude[step.channel] = *step.amplitude;
                }
                if (step.flow) {
                    // Filled in beforehand for the case that there is no curve function at all;
                    // flowDrive gets its address and can put a closer reason there.
                    QString why = QStringLiteral(
                                      "CH%1 has no flow curve for this fluid; calibrate "
                                      "it first or give \"amplitude\" in volts.")
                                      .arg(step.channel);
                    const ProtocolContext& context = *m_board->context;
                    const std::optional<int> drive =
                        context.flowDrive ? context.flowDrive(step.channel - 1, *step.flow, &why)
                                          : std::nullopt;
                    if (!drive) {
                        Add(path, why);
                    } else {
                        // A flow ends up as a drive, so it must pass the same check as an
                        // amplitude. It is also remembered as one, and a following amplitude ramp
                        // without "from" starts there.
                        CheckAmplitude(step.channel, *drive, path);
                        m_board->amplitude[step.channel] = *drive;
                    }
                }
                if (step.shape) {
                    // A channel without a shape group takes no shape. CH5 also loses it when the
                    // kDriverSalva driver is installed.
                    const bool takesShape =
                        ShapeGroupOf(step.channel) >= 0 &&
                        !(step.channel == 5 && m_board->context->driverInstalled[kDriverSalva]);
                    if (!takesShape) {
                        Add(path, QStringLiteral("CH%1's driver takes no shape; remove \"shape\".")
                                      .arg(step.channel));
                    } else {
                        // The file counts shapes from 1 and the command from 0: shape 4 is sent as
                        // 3.
                        AskGate(Op::SetShape, ShapeGroupOf(step.channel), *step.shape - 1, path);
                    }
                }
                // Comes after the frequency above, so a step that gives both is judged at its own
                // new frequency.
                if (step.on) {
                    // A switch-on runs at the frequency an earlier step set, or
                    // else at the one the board has when the run starts.
                    const int group = FrequencyGroupOf(step.channel);
                    AskGate(*step.on ? Op::ChannelOn : Op::ChannelOff, step.channel - 1, 0, path,
                            m_board->frequency[group] ? m_board->frequency[group]
                                                      : m_board->context->groupFrequency[group]);
                }
                break;
            }
            case ProtocolStep::Target::Valve:
                // The gate is asked only about valves 1 and 2. Their number is passed on
                // unshifted, unlike a channel's.
                if (step.valve < 1 || step.valve > 2)
                    Add(path, QStringLiteral("valve %1 does not exist; the valves are 1 and 2.")
                                  .arg(step.valve));
                else
                    AskGate(step.open ? Op::OpenValve : Op::CloseValve, step.valve, 0, path);
                break;
            case ProtocolStep::Target::Fluid:
                AskGate(Op::SetFluid, 0, step.fluid, path);
                break;
            case ProtocolStep::Target::Regulation:
                // The type is taken before the target, because the target's range depends on it. A
                // step with highDirect and 300 is refused against the minimum of 500, even if
                // lowDirect was selected before.
                if (step.regulationType) {
                    AskGate(Op::SelectRegulation, 0, *step.regulationType, path);
                    m_board->regulationType = *step.regulationType;
                    const int driver = DriverForRegulation(*step.regulationType);
                    if (driver != kDriverNone && !m_board->context->driverInstalled[driver]) {
                        Add(path,
                            QStringLiteral("regulation %1 needs a %2; install it first.")
                                .arg(RegulationTypeKey(*step.regulationType), DriverName(driver)));
                    }
                }
                if (step.regulationTarget) {
                    CheckRegulationTarget(*step.regulationTarget, path);
                    m_board->regulationTarget = *step.regulationTarget;
                }
                break;
        }
    }

    void CheckRamp(const ProtocolStep& step, const StepPath& path) {
        // Both ends of the ramp are checked. A start given in the step wins over the remembered
        // one.
        std::optional<int> from = step.from;
        switch (step.rampOf) {
            case ProtocolStep::RampOf::Frequency:
            case ProtocolStep::RampOf::Amplitude: {
                if (!CheckChannel(step.channel, path))
                    return;
                const bool frequency = step.rampOf == ProtocolStep::RampOf::Frequency;
                // A reference into the board's record, so the assignment after the loop updates
                // what later steps see. For an amplitude not yet set, the lookup adds an empty
                // entry, which still reads as unknown.
                std::optional<int>& known = frequency
                                                ? m_board->frequency[FrequencyGroupOf(step.channel)]
                                                : m_board->amplitude[step.channel];
                if (!from)
                    from = known;
                // The start may still be empty here and is skipped; the end is checked in any
                // case.
                for (const std::optional<int>& v : {from, std::optional<int>(step.to)}) {
                    if (!v)
                        continue;
                    if (frequency)
                        CheckFrequency(step.channel, *v, path);
                    else
                        CheckAmplitude(step.channel, *v, path);
                }
                // A ramp leaves its end value behind: after one to 200, the next ramp without
                // "from" starts at 200. It is written after the loop, when the old value has been
                // read.
                known = step.to;
                break;
            }
            case ProtocolStep::RampOf::RegulationTarget:
                if (!from)
                    from = m_board->regulationTarget;
                if (from)
                    CheckRegulationTarget(*from, path);
                CheckRegulationTarget(step.to, path);
                m_board->regulationTarget = step.to;
                break;
        }
        // Reported after the end value was checked and stored, so one missing start does not cause
        // the same finding on the next ramp.
        if (!from) {
            Add(path, QStringLiteral("the ramp has no start value and no earlier step sets one; "
                                     "add \"from\"."));
        }
    }

    const Protocol& m_protocol;
    const ProtocolContext& m_context;
    QList<ProtocolFinding> m_findings;
    // By the name the program spells; the run's own board under the empty one.
    std::map<QString, Board> m_boards;
    Board* m_board = nullptr;  // the board of the step being checked
};

}  // namespace

QList<ProtocolFinding> CheckProtocol(const Protocol& protocol, const ProtocolContext& context) {
    // A fresh Checker for each call, so no values or findings carry over from one protocol to the
    // next.
    return Checker(protocol, context).Run();
}

QString RefusalText(const QList<ProtocolFinding>& findings) {
    if (findings.isEmpty())
        return {};
    // With three findings, the last of them a need, the line reads: the first finding, "(and 2
    // more findings)", then the need's sentence. Needs are counted as well as quoted.
    QString text = findings.first().Text();
    if (findings.size() > 1)
        text += QStringLiteral(" (and %1 more findings)").arg(findings.size() - 1);
    // Starts at the second finding, since the first is already in the text.
    for (qsizetype i = 1; i < findings.size(); ++i) {
        if (findings[i].need)
            text += QLatin1Char(' ') + findings[i].message;
    }
    return text;
}
