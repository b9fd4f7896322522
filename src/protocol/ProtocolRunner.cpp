/*
 * Runs a checked protocol against one or more boards, on a run clock that stands still while the
 * run is held. Start resolves the boards, claims the outputs, replaces flows with amplitudes and
 * calls Tick, which then runs again from clock wakes, Resume, Skip and answers to questions. Tick
 * lets EnterNext find and begin a step, lets Service carry it on until it is done, and schedules
 * the next wake. The place in nested repeats is a stack of frames that point into the runner's own
 * copy of the protocol. Ends of a run go through Stop, which switches boards off if asked,
 * releases the outputs and then reports.
 */
#include "protocol/ProtocolRunner.h"

#include <algorithm>
#include <cmath>

#include "board/ICommandGate.h"
#include "board/Quantities.h"
#include "protocol/IProtocolBoards.h"

// The threshold is info, so the debug line for each entered step stays out of the log until the
// category is turned up.
Q_LOGGING_CATEGORY(lcProtocol, "pulsaverde.protocol", QtInfoMsg)

namespace {

// Conditions are read on this grid; the stream itself comes every 100 ms or slower.
constexpr qint64 kConditionPollMs = 100;
// While the link has no room the run looks again this often; the link sends
// far more than one command in this time.
constexpr qint64 kRoomPollMs = 2;

// The words go into the refusal "... is in use by %2", so they must read well there. A source
// without a case gives an empty string.
QString OwnerName(CommandSource source) {
    switch (source) {
        case CommandSource::Manual:
            return QStringLiteral("the user");
        case CommandSource::Timer:
            return QStringLiteral("the Timer page");
        case CommandSource::Regulation:
            return QStringLiteral("the Regulation page");
        case CommandSource::Protocol:
            return QStringLiteral("another protocol");
        case CommandSource::Api:
            return QStringLiteral("the automation interface");
        case CommandSource::Safety:
            return QStringLiteral("the safety functions");
        case CommandSource::Calibration:
            return QStringLiteral("a flow calibration");
        case CommandSource::FlowLoop:
            return QStringLiteral("the flow loop");
    }
    return {};
}

// The text relies on the order of Output: the channels from 0, then directly the valves. The first
// value after the channels gives kChannelCount - kChannelCount + 1, so valve 1.
QString OutputName(Output output) {
    const int o = static_cast<int>(output);
    if (o < kChannelCount)
        return QStringLiteral("CH%1").arg(o + 1);
    if (output == Output::Valve1 || output == Output::Valve2)
        return QStringLiteral("valve %1").arg(o - kChannelCount + 1);
    return QStringLiteral("the regulation");
}

// Channels count from 1 in a protocol and from 0 in Output, so channel 6 becomes value 5. The
// caller must have checked the range.
Output ChannelOutput(int channel) {
    return static_cast<Output>(channel - 1);
}

// Keeps the list free of duplicates. Start refuses an output that the Protocol source already
// owns, so an output listed twice for one board would make the run refuse itself.
void AddOutput(QList<Output>& outputs, Output output) {
    if (!outputs.contains(output))
        outputs.append(output);
}

// A frequency or shape drives every channel of its group.
void AddGroup(QList<Output>& outputs, int channel, bool shapeGroup) {
    for (int c = 1; c <= kChannelCount; ++c) {
        const bool same = shapeGroup ? ShapeGroupOf(c) == ShapeGroupOf(channel)
                                     : FrequencyGroupOf(c) == FrequencyGroupOf(channel);
        if (same)
            AddOutput(outputs, ChannelOutput(c));
    }
}

// The outputs of the steps that mine accepts (a repeat's own board drives nothing).
void CollectOutputs(const std::vector<ProtocolStep>& steps, QList<Output>& outputs,
                    const std::function<bool(const ProtocolStep&)>& mine) {
    for (const ProtocolStep& step : steps) {
        // OutputsUsed gets here without a check of the protocol, so a channel out of range is
        // skipped instead of being turned into an Output that does not exist.
        const bool channelOk = step.channel >= 1 && step.channel <= kChannelCount;
        // This comes before the test with mine, because the steps inside a repeat may name other
        // boards than the repeat does. Each of them is judged by its own board in the recursion.
        if (step.type == ProtocolStep::Type::Repeat) {
            CollectOutputs(step.steps, outputs, mine);
            continue;
        }
        if (!mine(step))
            continue;
        if (step.type == ProtocolStep::Type::Set) {
            switch (step.target) {
                case ProtocolStep::Target::Channel:
                    if (!channelOk)
                        break;
                    if (step.frequency)
                        AddGroup(outputs, step.channel, false);
                    // A negative group means there is no shape group. Two such channels could
                    // compare equal in AddGroup and be claimed together, although no shape links
                    // them.
                    if (step.shape && ShapeGroupOf(step.channel) >= 0)
                        AddGroup(outputs, step.channel, true);
                    AddOutput(outputs, ChannelOutput(step.channel));
                    break;
                case ProtocolStep::Target::Valve:
                    AddOutput(outputs, step.valve == 2 ? Output::Valve2 : Output::Valve1);
                    break;
                // Setting the fluid claims no output, so a protocol that does only this can start
                // while others hold the channels.
                case ProtocolStep::Target::Fluid:
                    break;
                case ProtocolStep::Target::Regulation:
                    // A step that sets only the target or the running state has no regulationType.
                    // An empty optional equals no value, so both tests below fail and no pump
                    // channel is claimed for it.
                    AddOutput(outputs, Output::Regulation);
                    // The regulation drives its pump channel by itself.
                    if (step.regulationType == kFlowControlHighDirect)
                        AddOutput(outputs, Output::Ch6);
                    else if (step.regulationType && *step.regulationType != kFlowControlNone)
                        AddOutput(outputs, Output::Ch5);
                    break;
            }
        } else if (step.type == ProtocolStep::Type::Ramp) {
            // The same rule as for a set step: a frequency ramp claims the whole frequency group,
            // an amplitude ramp just its own channel.
            if (step.rampOf == ProtocolStep::RampOf::RegulationTarget)
                AddOutput(outputs, Output::Regulation);
            else if (channelOk && step.rampOf == ProtocolStep::RampOf::Frequency)
                AddGroup(outputs, step.channel, false);
            else if (channelOk)
                AddOutput(outputs, ChannelOutput(step.channel));
        }
    }
}

}  // namespace

ProtocolRunner::ProtocolRunner(ICommandGate& gate, IClock& clock, IQuantityReader* reader,
                               IProtocolPrompt* prompt, QObject* parent)
    : QObject(parent), m_gate(gate), m_clock(clock), m_reader(reader), m_prompt(prompt) {}

// Stop calls the clock, the prompt and the gates of the boards, so while a run is active these
// must outlive the runner.
ProtocolRunner::~ProtocolRunner() {
    // A runner that goes away mid-run must not leave pumps running unowned.
    if (IsActive())
        Stop(Outcome::Aborted, QStringLiteral("The program closed the protocol."), true);
}

// Counts only steps without a board name, since no names are resolved here. Start does its
// claiming by resolved board index instead, where a step that names the run's own board counts as
// well.
QList<Output> ProtocolRunner::OutputsUsed(const Protocol& protocol) {
    QList<Output> outputs;
    CollectOutputs(protocol.steps, outputs,
                   [](const ProtocolStep& step) { return step.board.isEmpty(); });
    std::sort(outputs.begin(), outputs.end());
    return outputs;
}

namespace {

// Each flow becomes the amplitude the channel's curve on its board gives for it.
void ResolveFlows(std::vector<ProtocolStep>& steps,
                  const std::function<const ProtocolContext&(const ProtocolStep&)>& contextOf) {
    // Works in place, so it must get the runner's copy and not the caller's protocol. If the curve
    // gives no drive, the amplitude stays as it was. The curve takes the channel counted from 0.
    for (ProtocolStep& step : steps) {
        const ProtocolContext& context = contextOf(step);
        if (step.flow && context.flowDrive) {
            if (const std::optional<int> drive =
                    context.flowDrive(step.channel - 1, *step.flow, nullptr))
                step.amplitude = *drive;
        }
        ResolveFlows(step.steps, contextOf);
    }
}

}  // namespace

// Gives 0, the run's own board, for an empty name and also for a name not in the map.
// ResolveBoards must therefore have entered the name first, or a step would act on the wrong
// board.
int ProtocolRunner::BoardIndexOf(const ProtocolStep& step) const {
    return step.board.isEmpty() ? 0 : m_boardByName.value(step.board, 0);
}

// A board is identified by the address of its gate, not by its name, so two spellings of one board
// meet in one entry. The answer is -1 when the run does not know the gate.
int ProtocolRunner::IndexOfGate(const ICommandGate& gate) const {
    for (std::size_t i = 0; i < m_boards.size(); ++i) {
        if (m_boards[i].gate == &gate)
            return static_cast<int>(i);
    }
    return -1;
}

// m_boards keeps its entries after a run has ended, so the gate alone does not tell whether it is
// in use now.
bool ProtocolRunner::Uses(const ICommandGate& gate) const {
    return IsActive() && IndexOfGate(gate) >= 0;
}

// One full link holds back the steps of every board, which keeps the order of the protocol across
// boards. A board that is only read never delays the run.
bool ProtocolRunner::HasRoom() const {
    for (const Board& board : m_boards) {
        if (board.drives && !board.gate->HasRoom())
            return false;
    }
    return true;
}

// Every board the steps name, once however often and however spelt; the
// run's own board, named, is the first.
bool ProtocolRunner::ResolveBoards(const std::vector<ProtocolStep>& steps,
                                   const ProtocolContext& context,
                                   std::vector<ProtocolContext>* contexts, QString* error) {
    for (const ProtocolStep& step : steps) {
        // The map holds names as they are spelt in the steps. A second spelling is looked up
        // again, finds the same gate and gets its own map entry with the same index.
        if (!step.board.isEmpty() && !m_boardByName.contains(step.board)) {
            const std::optional<IProtocolBoards::Board> found =
                context.boards ? context.boards->Find(step.board) : std::nullopt;
            if (!found || found->gate == nullptr) {
                *error = QStringLiteral("There is no board \"%1\".").arg(step.board);
                return false;
            }
            // The own board is entry 0 already, put there by Start. For a new gate the index is -1
            // here and is set once the entry has been added.
            int index = found->own ? 0 : IndexOfGate(*found->gate);
            if (index < 0) {
                Board board;
                board.name = found->name;
                board.gate = found->gate;
                board.reader = found->reader;
                m_boards.push_back(board);
                // Both lists grow together, so contexts[i] belongs to m_boards[i]. Start depends
                // on this when it picks the flow curves by board index.
                contexts->push_back(context.boards->ContextOf(step.board));
                index = static_cast<int>(m_boards.size()) - 1;
            }
            m_boardByName.insert(step.board, index);
        }
        // Must follow the map entry above, since BoardIndexOf would answer 0 without it. A board
        // named only by a wait-until or a repeat keeps drives false, so Stop sends it no all-off
        // and HasRoom does not ask it.
        if (step.type == ProtocolStep::Type::Set || step.type == ProtocolStep::Type::Ramp)
            m_boards[static_cast<std::size_t>(BoardIndexOf(step))].drives = true;
        if (!ResolveBoards(step.steps, context, contexts, error))
            return false;
    }
    return true;
}

// Either takes every output the run needs or changes no ownership in the end. The order matters:
// the check comes before the board lookup, the lookup before the claims, and the first command
// goes out only after the last claim. Must not be called during a run.
bool ProtocolRunner::Start(const Protocol& protocol, const ProtocolContext& context,
                           QString* error) {
    auto refuse = [error](const QString& text) {
        qCInfo(lcProtocol) << "refused:" << text;
        if (error)
            *error = text;
        return false;
    };
    if (IsActive())
        return refuse(QStringLiteral("A protocol is running; stop it first."));
    const QList<ProtocolFinding> findings = CheckProtocol(protocol, context);
    if (!findings.isEmpty())
        return refuse(RefusalText(findings));

    // The board entries of the last run live until here. Fresh entries also drop its remembered
    // frequencies, amplitudes and targets, so a ramp cannot start from a value that an earlier run
    // sent.
    m_boards.clear();
    m_boardByName.clear();
    Board own;
    own.gate = &m_gate;
    own.reader = m_reader;
    own.drives = true;  // switched off at an abort, as it always was
    m_boards.push_back(own);
    std::vector<ProtocolContext> contexts{context};
    QString unknown;
    if (!ResolveBoards(protocol.steps, context, &contexts, &unknown))
        return refuse(unknown);
    for (std::size_t b = 0; b < m_boards.size(); ++b) {
        Board& board = m_boards[b];
        QList<Output> outputs;
        // Compares indexes, not names, so steps that spell one board in two ways are claimed
        // together in one list.
        CollectOutputs(protocol.steps, outputs, [this, b](const ProtocolStep& step) {
            return BoardIndexOf(step) == static_cast<int>(b);
        });
        std::sort(outputs.begin(), outputs.end());
        for (Output output : outputs) {
            // Another board's run holds its outputs under the same source.
            const CommandSource owner = board.gate->OwnerOf(output);
            if (owner == CommandSource::Protocol ||
                !board.gate->TakeOutput(output, CommandSource::Protocol)) {
                // Gives back what was claimed so far, on this and on earlier boards. The output
                // that failed is not in owned yet, so it stays with its present owner, who is then
                // named in the message.
                ReleaseOutputs();
                const QString what =
                    board.name.isEmpty()
                        ? OutputName(output)
                        : QStringLiteral("%1 on %2").arg(OutputName(output), board.name);
                return refuse(QStringLiteral("%1 is in use by %2; stop it there first.")
                                  .arg(what, OwnerName(board.gate->OwnerOf(output))));
            }
            board.owned.append(output);
        }
    }

    // The frames and Current point into this copy, so its step lists must not be changed once the
    // run is under way. ResolveFlows below changes it before the first frame is made.
    m_protocol = protocol;
    // A flow runs through the curve the channel has on its board at the start
    // (the check above found one for each).
    ResolveFlows(m_protocol.steps, [&](const ProtocolStep& step) -> const ProtocolContext& {
        return contexts[static_cast<std::size_t>(BoardIndexOf(step))];
    });
    m_frames.clear();
    // The outermost frame has no repeat, and EnterNext takes the end of its list as the end of the
    // run.
    m_frames.push_back({&m_protocol.steps, 0, 0, nullptr, 0});
    m_inStep = false;
    m_stepStart = 0;
    m_nextStart = 0;
    m_startClock = m_clock.SteadyMs();
    m_heldTotal = 0;
    // Set before the signal and the Tick, because Tick does nothing in another state and a slot of
    // started may already ask for the run's position.
    m_state = State::Running;
    qCInfo(lcProtocol) << "started" << m_protocol.name;
    emit started();
    // Runs the first steps before Start returns. A protocol of nothing but set steps can be
    // finished by then, and a refused command can have aborted it; Start still returns true, and
    // the outcome comes with finished.
    Tick();
    return true;
}

// Time since the start without the holds. With a start at clock 5000 and a hold at 8000 it stays
// at 3000; after a resume at 10000 the held total is 2000, so clock 10500 gives 10500 - 5000 -
// 2000 = 3500.
qint64 ProtocolRunner::RunNow() const {
    const qint64 clock = m_state == State::Held ? m_holdStartClock : m_clock.SteadyMs();
    return clock - m_startClock - m_heldTotal;
}

qint64 ProtocolRunner::ElapsedMs() const {
    return IsActive() ? RunNow() : 0;
}

// The reverse of RunNow: with a start at 5000 and 2000 held, run time 4000 is clock 11000. A hold
// makes the wake wrong, which is why Hold cancels it and Resume calls Tick to set a new one.
void ProtocolRunner::ScheduleAt(qint64 runMs) {
    m_clock.WakeAt((runMs + m_startClock + m_heldTotal) * IClock::kNsPerMs, [this] { Tick(); });
}

// Valid only while m_inStep is true. Between steps the index may be one past the end of its list.
const ProtocolStep& ProtocolRunner::Current() const {
    const Frame& f = m_frames.back();
    return (*f.steps)[static_cast<std::size_t>(f.index)];
}

// One index for each nesting level, from the outside in, counted from 0: 2, 0 is the first step
// inside the repeat that is the third step.
StepPath ProtocolRunner::PathOf(const std::vector<Frame>& frames) const {
    StepPath path;
    for (const Frame& f : frames)
        path.append(f.index);
    return path;
}

StepPath ProtocolRunner::CurrentStep() const {
    return IsActive() && m_inStep ? PathOf(m_frames) : StepPath{};
}

// Handles everything that is due in one call and returns when it has set a wake, when the run
// waits for an answer, or when the run is no longer in the Running state.
void ProtocolRunner::Tick() {
    if (m_state != State::Running)
        return;
    // Taken once, so the steps handled in this call are judged against the same moment. A step
    // whose planned start is later than this waits for a wake, even if the clock has passed it
    // meanwhile.
    const qint64 now = RunNow();
    // An answer given at once from inside the step must not run a second Tick here.
    m_inTick = true;
    // Clears the flag on every way out of the function. If it stayed set, a later answer to a
    // question would not call Tick and the run would hang.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_inTick};
    for (;;) {
        // The run follows the board's pace: it never queues more than the
        // link can send soon, so nothing it sends is refused for room and a
        // switch-off never waits behind a long backlog.
        if (!HasRoom()) {
            // Set on the steady clock and not in run time. The planned starts stay as they are, so
            // time lost waiting for room delays the sending but does not move the rest of the
            // plan.
            m_clock.WakeAt(m_clock.SteadyNs() + kRoomPollMs * IClock::kNsPerMs, [this] { Tick(); });
            return;
        }
        if (!m_inStep) {
            if (m_nextStart > now) {
                ScheduleAt(m_nextStart);
                return;
            }
            const Entry entry = EnterNext(now);
            // A slot of stepStarted may hold or abort the run, and a refused command ends it.
            // After a hold the step stays entered, and the Tick from Resume goes straight on to
            // Service.
            if (m_state != State::Running)
                return;
            if (entry == Entry::End) {
                qCInfo(lcProtocol) << "completed after" << now << "ms";
                Stop(Outcome::Completed, QStringLiteral("The protocol completed."), false);
                return;
            }
            // The next pass starts later than now, so the next turn of the loop sets the wake for
            // it.
            if (entry == Entry::Later)
                continue;
        }
        qint64 due = 0;
        // A step just entered is serviced at once, so a step that takes no time finishes here
        // without another wake.
        const Progress progress = Service(Current(), now, &due);
        if (m_state != State::Running)
            return;
        // No wake is set: either the answer to the question calls Tick, or the run has ended.
        if (progress == Progress::Blocked)
            return;
        if (progress == Progress::Later) {
            ScheduleAt(due);
            return;
        }
        m_inStep = false;
        ++m_frames.back().index;
    }
}

// Goes through finished lists and repeats until it has begun a step that is not a repeat, the next
// pass lies in the future, or the protocol is at its end. Times are planned times from
// m_nextStart; now serves only to tell whether a pass may start yet.
ProtocolRunner::Entry ProtocolRunner::EnterNext(qint64 now) {
    for (;;) {
        Frame& f = m_frames.back();
        if (f.index >= static_cast<int>(f.steps->size())) {
            if (m_frames.size() == 1)
                return Entry::End;
            const ProtocolStep& repeat = *f.repeat;
            // Counts finished passes. With count 3 the values 1 and 2 go round again and 3 leaves
            // the repeat.
            ++f.pass;
            bool again = false;
            // The condition is read after a pass, so the steps run at least once even if it is met
            // from the start. A maxCount of 0 sets no limit. Without a fresh reading the condition
            // counts as not met and the repeat goes on.
            if (repeat.until) {
                again = !ConditionMet(repeat, *repeat.until) &&
                        (repeat.maxCount == 0 || f.pass < repeat.maxCount);
            } else {
                again = f.pass < repeat.count;
            }
            // A pass that takes no time must not spin: the next one waits the
            // same gap the planned duration counts.
            if (again && m_nextStart == f.passStart)
                m_nextStart += kIdlePassMs;
            if (again) {
                f.index = 0;
                f.passStart = m_nextStart;
                if (m_nextStart > now)
                    return Entry::Later;  // Tick wakes at the pass start
                continue;
            }
            // The frame below still has its index on the repeat just finished, so it must move on
            // or the same repeat would be opened again. The reference f is dead after the pop.
            m_frames.pop_back();
            ++m_frames.back().index;
            continue;
        }
        const ProtocolStep& step = (*f.steps)[static_cast<std::size_t>(f.index)];
        if (step.type == ProtocolStep::Type::Repeat) {
            emit stepStarted(PathOf(m_frames), m_nextStart, now);
            // An empty repeat is announced but gets no frame. With one, it would count through
            // passes that do nothing, each with the idle gap.
            if (step.steps.empty()) {
                ++f.index;
                continue;
            }
            // May move the stack in memory, so f must not be used after this; the loop fetches it
            // anew.
            m_frames.push_back({&step.steps, 0, 0, &step, m_nextStart});
            continue;
        }
        // The step's state is reset before the signal and BeginStep. A slot can then already ask
        // CurrentStep, and an answer given from inside BeginStep is not wiped out afterwards.
        m_inStep = true;
        // The planned start, not now, so late wakes do not add up. After a wait of 1000 ms that
        // was woken at 1007, the next step still counts from 1000.
        m_stepStart = m_nextStart;
        m_rampK = 0;
        m_metSince.reset();
        m_askOpen = false;
        m_askAnsweredAt.reset();
        qCDebug(lcProtocol) << "step" << DescribePath(m_protocol.steps, PathOf(m_frames))
                            << "planned" << m_stepStart << "at" << now;
        emit stepStarted(PathOf(m_frames), m_stepStart, now);
        BeginStep(step);
        return Entry::Entered;
    }
}

// False means that the run is over, whether by a refusal here or by an all-off during Submit. The
// caller must then send nothing more for this step.
bool ProtocolRunner::Send(const ProtocolStep& step, BoardCommand::Op op, int index, int value) {
    BoardCommand command;
    command.op = op;
    command.index = index;
    command.value = value;
    const Verdict verdict =
        BoardOf(step).gate->Submit(command, CommandSource::Protocol, QStringLiteral("protocol"));
    if (!IsActive())
        return false;  // the gate's all-off ended the run meanwhile
    if (!verdict.allowed) {
        const QString where = DescribePath(m_protocol.steps, PathOf(m_frames));
        Stop(Outcome::Aborted,
             QStringLiteral("%1: the command was refused (%2); the protocol was stopped.")
                 .arg(where, verdict.text),
             true);
        return false;
    }
    return true;
}

// Does what a step does at its start; Service does the part that takes time. A failed Send has
// already ended the run, so returning is enough here, and Tick sees the changed state.
void ProtocolRunner::BeginStep(const ProtocolStep& step) {
    using Op = BoardCommand::Op;
    Board& board = BoardOf(step);
    switch (step.type) {
        case ProtocolStep::Type::Set:
            switch (step.target) {
                case ProtocolStep::Target::Channel: {
                    const int c = step.channel;
                    // Frequency, amplitude and shape go out before the switch command, so a
                    // channel that is switched on starts with its new settings.
                    if (step.frequency) {
                        if (!Send(step, Op::SetFrequency, FrequencyGroupOf(c), *step.frequency))
                            return;
                        // Remembered only after the gate has let the command through. RampTracked
                        // reads it when a later ramp has no start value.
                        board.frequency[FrequencyGroupOf(c)] = *step.frequency;
                    }
                    if (step.amplitude) {
                        if (!Send(step, Op::SetAmplitude, c - 1, *step.amplitude))
                            return;
                        board.amplitude[c - 1] = *step.amplitude;
                    }
                    // Shapes count from 1 in a protocol and from 0 in the command. The command
                    // addresses the group, so the other channels of the group change too.
                    if (step.shape && !Send(step, Op::SetShape, ShapeGroupOf(c), *step.shape - 1))
                        return;
                    if (step.on)
                        Send(step, *step.on ? Op::ChannelOn : Op::ChannelOff, c - 1);
                    break;
                }
                case ProtocolStep::Target::Valve:
                    // Valves go out with the number from the protocol, without the - 1 that
                    // channels get.
                    Send(step, step.open ? Op::OpenValve : Op::CloseValve, step.valve);
                    break;
                case ProtocolStep::Target::Fluid:
                    Send(step, Op::SetFluid, 0, step.fluid);
                    break;
                case ProtocolStep::Target::Regulation:
                    // The type and the target are sent before the start command, so the regulation
                    // does not begin with the settings of an earlier step.
                    if (step.regulationType &&
                        !Send(step, Op::SelectRegulation, 0, *step.regulationType))
                        return;
                    if (step.regulationTarget) {
                        if (!Send(step, Op::SetRegulationTarget, 0, *step.regulationTarget))
                            return;
                        board.regulationTarget = *step.regulationTarget;
                    }
                    if (step.regulationRunning)
                        Send(step,
                             *step.regulationRunning ? Op::StartRegulation : Op::StopRegulation);
                    break;
            }
            break;
        case ProtocolStep::Type::Ramp: {
            std::optional<int> from = step.from;
            if (!from)
                from = RampTracked(step);
            // The checker makes sure an earlier step set it.
            m_rampFrom = from.value_or(step.to);
            m_rampK = 0;
            // The value the board is taken to have. Service compares with it and sends only
            // changes.
            m_rampLast = m_rampFrom;
            // The board has the start value already when the step before set it.
            if (!step.from || step.from == RampTracked(step))
                break;
            switch (step.rampOf) {
                case ProtocolStep::RampOf::Frequency:
                    Send(step, Op::SetFrequency, FrequencyGroupOf(step.channel), m_rampFrom);
                    break;
                case ProtocolStep::RampOf::Amplitude:
                    Send(step, Op::SetAmplitude, step.channel - 1, m_rampFrom);
                    break;
                case ProtocolStep::RampOf::RegulationTarget:
                    Send(step, Op::SetRegulationTarget, 0, m_rampFrom);
                    break;
            }
            break;
        }
        case ProtocolStep::Type::Note:
            qCInfo(lcProtocol) << "note:" << step.text;
            emit noteRequested(step.text);
            break;
        case ProtocolStep::Type::Ask: {
            // An unanswered question would block the run for good with its pumps on, so a run
            // without a prompt ends here with everything switched off.
            if (m_prompt == nullptr) {
                Stop(Outcome::Aborted,
                     QStringLiteral("%1: nobody can answer the question in this run; remove the "
                                    "ask step to run it without a window.")
                         .arg(DescribePath(m_protocol.steps, PathOf(m_frames))),
                     true);
                return;
            }
            // Must be set before Ask is called. The prompt may answer from inside the call, and
            // the callback ignores answers while no question is open.
            m_askOpen = true;
            // Ties the answer to this question. If question 4 is cancelled, the count goes to 5,
            // and a late answer that carries 4 is dropped.
            const int token = ++m_askToken;
            m_prompt->Ask(step.text, [this, token](bool ok) {
                if (token != m_askToken || !m_askOpen || !IsActive())
                    return;  // a question of a step that has ended already
                m_askOpen = false;
                if (!ok) {
                    Abort(QStringLiteral("Aborted at the question."));
                    return;
                }
                // During a hold RunNow stands still, so an answer given then counts from the
                // moment of the hold. The Tick below does nothing in that case, and Resume picks
                // the answer up.
                m_askAnsweredAt = RunNow();
                // Inside a Tick the loop reaches Service right after BeginStep and finds the
                // answer there.
                if (!m_inTick)
                    Tick();
            });
            break;
        }
        case ProtocolStep::Type::Wait:
        case ProtocolStep::Type::WaitUntil:
        case ProtocolStep::Type::Repeat:
            break;
    }
}

// The last value this run has sent for what the ramp moves, empty if it has sent none. Frequencies
// are kept by group, so a ramp on one channel can start from a value set through another channel
// of its group.
std::optional<int> ProtocolRunner::RampTracked(const ProtocolStep& step) const {
    const Board& board = m_boards[static_cast<std::size_t>(BoardIndexOf(step))];
    switch (step.rampOf) {
        case ProtocolStep::RampOf::Frequency:
            return board.frequency[FrequencyGroupOf(step.channel)];
        case ProtocolStep::RampOf::Amplitude:
            return board.amplitude[step.channel - 1];
        case ProtocolStep::RampOf::RegulationTarget:
            return board.regulationTarget;
    }
    return std::nullopt;
}

// Works from the start value each time, so rounding does not add up. From 10 to 25 in 4 commands
// gives 14, 18, 21 and 25; for k = 1 that is 10 + 3.75 rounded to 4. At k = n the share is exactly
// 1 and the result is the end value.
int ProtocolRunner::RampValue(const ProtocolStep& step, int k, int n) const {
    const double share = static_cast<double>(k) / n;
    return m_rampFrom + static_cast<int>(std::lround((step.to - m_rampFrom) * share));
}

std::optional<ProtocolRunner::Waiting> ProtocolRunner::CurrentWait() const {
    if (!IsActive() || !m_inStep || m_frames.empty())
        return std::nullopt;
    const ProtocolStep& step = Current();
    if (step.type != ProtocolStep::Type::WaitUntil)
        return std::nullopt;
    Waiting waiting;
    waiting.condition = step.condition;
    waiting.board = step.board;
    // The value stays empty without a reader or a fresh reading, and DescribeWait then says that
    // there is none.
    if (const IQuantityReader* reader =
            m_boards[static_cast<std::size_t>(BoardIndexOf(step))].reader) {
        const QuantityReading reading = reader->Latest(step.condition.quantity);
        if (reading.fresh)
            waiting.value = reading.value;
    }
    const qint64 now = ElapsedMs();
    // Cut off at 0, since the run can be asked between the timeout and the Tick that acts on it.
    waiting.timeLeftMs = std::max<qint64>(0, m_stepStart + step.timeoutMs - now);
    if (m_metSince)
        waiting.heldMs = std::max<qint64>(0, now - *m_metSince);
    return waiting;
}

// The time held is rounded down and the time left up to whole seconds. 2900 ms held shows as 2 s
// and 2100 ms left as 3 s, so the text never claims a hold that is not complete, nor 0 s while
// time remains.
QString ProtocolRunner::DescribeWait(const Waiting& waiting) {
    const SensorKind kind = waiting.condition.quantity;
    const QString unit = QuantityUnit(kind);
    const QString now = waiting.value
                            ? QString::number(*waiting.value, 'f',
                                              IsQuantity(kind) ? QuantityOf(kind).decimals : 1) +
                                  (unit.isEmpty() ? QString() : QLatin1Char(' ') + unit)
                            : QStringLiteral("no value (not streamed)");
    const QString on = waiting.board.isEmpty() ? QString() : QStringLiteral(" on ") + waiting.board;
    QString text =
        QStringLiteral("Waiting for %1%2: now %3").arg(waiting.condition.Describe(), on, now);
    if (waiting.condition.holdMs > 0)
        text += QStringLiteral(", held %1").arg(FormatSeconds(waiting.heldMs / 1000 * 1000));
    return text +
           QStringLiteral(", %1 left").arg(FormatSeconds((waiting.timeLeftMs + 999) / 1000 * 1000));
}

// A missing reader or an old reading counts as not met. In a wait-until, a gap in the stream
// therefore restarts the hold time.
bool ProtocolRunner::ConditionMet(const ProtocolStep& step,
                                  const ProtocolCondition& condition) const {
    const IQuantityReader* reader = m_boards[static_cast<std::size_t>(BoardIndexOf(step))].reader;
    if (reader == nullptr)
        return false;
    const QuantityReading reading = reader->Latest(condition.quantity);
    return reading.fresh && condition.IsMet(reading.value);
}

// Done sets m_nextStart, the planned start of what follows; Later sets due, the run time of the
// next look; Blocked sets neither. It may be called any number of times for one step, early or
// late.
ProtocolRunner::Progress ProtocolRunner::Service(const ProtocolStep& step, qint64 now,
                                                 qint64* due) {
    using Op = BoardCommand::Op;
    const qint64 elapsed = now - m_stepStart;
    switch (step.type) {
        case ProtocolStep::Type::Set:
        case ProtocolStep::Type::Note:
            m_nextStart = m_stepStart;
            return Progress::Done;
        case ProtocolStep::Type::Wait:
            m_nextStart = m_stepStart + step.durationMs;
            if (now >= m_nextStart)
                return Progress::Done;
            *due = m_nextStart;
            return Progress::Later;
        case ProtocolStep::Type::Ramp: {
            const qint64 d = step.durationMs;
            // The number of commands, rounded so that they divide the duration evenly. 1000 ms
            // with a period of 300 ms gives 3 commands, at 333, 666 and 1000. Both values are
            // divisors here, so neither may be 0.
            const int n = std::max<int>(
                1, static_cast<int>(std::llround(static_cast<double>(d) / step.periodMs)));
            // Command k goes out at start + k*d/n; after a late wake only the latest
            // value is sent, so a late ramp catches up instead of falling behind.
            const int k = static_cast<int>(std::min<qint64>(n, ((elapsed + 1) * n - 1) / d));
            // The + 1 and - 1 in k undo the rounding down of the due time. With d = 1000 and n =
            // 3, command 1 is due at 333: (334 * 3 - 1) / 1000 is 1, while 333 * 3 / 1000 would be
            // 0 and the wake would be set for the same moment again.
            if (k > m_rampK) {
                const int value = RampValue(step, k, n);
                m_rampK = k;
                // A slow ramp repeats values after rounding. From 10 to 12 in 20 commands the
                // value changes just twice, at k = 5 and k = 15, so only two commands go on the
                // link.
                if (value != m_rampLast) {
                    m_rampLast = value;
                    bool sent = false;
                    switch (step.rampOf) {
                        case ProtocolStep::RampOf::Frequency:
                            sent =
                                Send(step, Op::SetFrequency, FrequencyGroupOf(step.channel), value);
                            // Written even when Send failed. The run is over then, but Stop keeps
                            // the board entries, so the write still has its place.
                            BoardOf(step).frequency[FrequencyGroupOf(step.channel)] = value;
                            break;
                        case ProtocolStep::RampOf::Amplitude:
                            sent = Send(step, Op::SetAmplitude, step.channel - 1, value);
                            BoardOf(step).amplitude[step.channel - 1] = value;
                            break;
                        case ProtocolStep::RampOf::RegulationTarget:
                            sent = Send(step, Op::SetRegulationTarget, 0, value);
                            BoardOf(step).regulationTarget = value;
                            break;
                    }
                    if (!sent)
                        return Progress::Blocked;
                }
            }
            // The last command falls on the end of the ramp, so the next step starts at that same
            // planned time, after the end value has been sent.
            if (m_rampK >= n) {
                m_nextStart = m_stepStart + d;
                return Progress::Done;
            }
            *due = m_stepStart + (static_cast<qint64>(m_rampK) + 1) * d / n;
            return Progress::Later;
        }
        case ProtocolStep::Type::WaitUntil: {
            // The moment this look stands for: the last grid point, at most the timeout.
            const qint64 t = m_stepStart + std::min(elapsed / kConditionPollMs * kConditionPollMs,
                                                    step.timeoutMs);
            // With a hold of 500 ms, a first hit seen at 1230 ms counts from grid point 1200, and
            // the step is done at 1700. One look that misses starts the hold again. The condition
            // comes before the timeout, so a hold that is complete at the last look still counts
            // as reached.
            if (ConditionMet(step, step.condition)) {
                if (!m_metSince)
                    m_metSince = t;
                if (t - *m_metSince >= step.condition.holdMs) {
                    m_nextStart = t;
                    return Progress::Done;
                }
            } else {
                m_metSince.reset();
            }
            // A condition that is met but not yet held long enough times out as well.
            if (t >= m_stepStart + step.timeoutMs) {
                const QString where = DescribePath(m_protocol.steps, PathOf(m_frames));
                const QString what =
                    QStringLiteral("%1: %2 was not reached within %3")
                        .arg(where, step.condition.Describe(), FormatSeconds(step.timeoutMs));
                if (step.abortOnTimeout) {
                    Stop(Outcome::Aborted, what + QStringLiteral("; the protocol was aborted."),
                         true);
                    return Progress::Blocked;
                }
                qCInfo(lcProtocol).noquote() << what << "; going on";
                emit noteRequested(what + QStringLiteral("; going on."));
                // The next step counts from the timeout itself, not from the look that noticed it.
                m_nextStart = m_stepStart + step.timeoutMs;
                return Progress::Done;
            }
            *due = std::min(m_stepStart + (elapsed / kConditionPollMs + 1) * kConditionPollMs,
                            m_stepStart + step.timeoutMs);
            return Progress::Later;
        }
        case ProtocolStep::Type::Ask:
            if (m_askAnsweredAt) {
                // The time the user took moves the rest of the plan. An answer given at once can
                // still lie a little after the now of this Tick, and the next step then waits for
                // a wake.
                m_nextStart = std::max(m_stepStart, *m_askAnsweredAt);
                return Progress::Done;
            }
            return Progress::Blocked;
        // EnterNext opens repeats as frames and never makes one the current step. This case only
        // completes the switch and would take no time.
        case ProtocolStep::Type::Repeat:
            break;
    }
    m_nextStart = m_stepStart;
    return Progress::Done;
}

// Sends nothing and releases nothing: the pumps go on with their last settings, and only the plan
// stands still.
void ProtocolRunner::Hold() {
    if (m_state != State::Running)
        return;
    m_clock.CancelWake();
    // Must be stored before the state changes, as RunNow reads it from then on.
    m_holdStartClock = m_clock.SteadyMs();
    m_state = State::Held;
    qCInfo(lcProtocol) << "held at" << RunNow() << "ms";
    emit heldChanged(true);
}

void ProtocolRunner::Resume() {
    if (m_state != State::Held)
        return;
    // Adds the length of this hold, so RunNow goes on from the value at which it stopped.
    m_heldTotal += m_clock.SteadyMs() - m_holdStartClock;
    m_state = State::Running;
    qCInfo(lcProtocol) << "resumed at" << RunNow() << "ms";
    emit heldChanged(false);
    // Hold cancelled the wake, so this call sets the next one or goes on with what is due.
    Tick();
}

// Leaves the current step without undoing it: a skipped ramp stays at the value it sent last.
void ProtocolRunner::Skip() {
    if (!IsActive() || !m_inStep)
        return;
    if (m_askOpen && m_prompt) {
        // The question is closed and its token outdated before CancelAsk, so an answer that comes
        // from inside that call is ignored.
        m_askOpen = false;
        ++m_askToken;
        m_prompt->CancelAsk();
    }
    qCInfo(lcProtocol) << "skipped" << DescribePath(m_protocol.steps, PathOf(m_frames));
    m_clock.CancelWake();
    // The steps that follow move forward to this moment instead of waiting for the planned end of
    // the skipped step. During a hold this is the moment of the hold.
    m_nextStart = RunNow();
    m_inStep = false;
    ++m_frames.back().index;
    Tick();  // does nothing while held; Resume goes on from here
}

void ProtocolRunner::Abort(const QString& reason) {
    Stop(Outcome::Aborted,
         reason.isEmpty() ? QStringLiteral("The user aborted the protocol.") : reason, true);
}

void ProtocolRunner::OnAllOff(const QString& reason) {
    // The all-off that tells us switches everything off itself; a second one
    // from here would only go on the wire and into the record twice.
    Stop(Outcome::AllOff, reason.isEmpty() ? QStringLiteral("All off ended the protocol.") : reason,
         true, 0);
}

void ProtocolRunner::OnBoardLost() {
    Stop(Outcome::BoardLost, QStringLiteral("The connection to the board was lost."), true);
}

void ProtocolRunner::OnAllOff(const ICommandGate& board, const QString& reason) {
    const int index = IndexOfGate(board);
    // Signals of boards that the run does not use must not end it. The index can also come from
    // the entries of an earlier run, hence the test for an active run.
    if (!IsActive() || index < 0)
        return;
    Stop(Outcome::AllOff, reason.isEmpty() ? QStringLiteral("All off ended the protocol.") : reason,
         true, index);
}

void ProtocolRunner::OnBoardLost(const ICommandGate& board, const QString& name) {
    const int index = IndexOfGate(board);
    if (!IsActive() || index < 0)
        return;
    if (index == 0) {
        OnBoardLost();
        return;
    }
    Stop(Outcome::BoardLost, QStringLiteral("The connection to board %1 was lost.").arg(name),
         true);
}

// The index in spared is a board that gets no all-off from here. A call without an active run does
// nothing, so a run reports its end once.
void ProtocolRunner::Stop(Outcome outcome, const QString& reason, bool allOff, int spared) {
    if (!IsActive())
        return;
    m_clock.CancelWake();
    if (m_askOpen && m_prompt) {
        m_askOpen = false;
        ++m_askToken;
        m_prompt->CancelAsk();
    }
    // The state changes before a gate is called. If a gate answers the switch-off with OnAllOff,
    // that call finds no active run and returns.
    m_state = State::Finished;
    m_inStep = false;
    if (allOff) {
        // While the outputs are still ours, so each gate lets it through. A
        // board the run only reads is left alone.
        std::vector<ICommandGate*> boards;
        // The gates are gathered first, so the loop that sends does not depend on m_boards while
        // outside code runs in Submit and m_allOffAction.
        for (std::size_t i = 0; i < m_boards.size(); ++i) {
            if (m_boards[i].drives && static_cast<int>(i) != spared)
                boards.push_back(m_boards[i].gate);
        }
        for (ICommandGate* gate : boards) {
            // The run's own board is switched off through m_allOffAction if one is set, in place
            // of the plain command. Other boards get the command.
            if (gate == &m_gate && m_allOffAction) {
                m_allOffAction();
            } else {
                BoardCommand command;
                command.op = BoardCommand::Op::AllOff;
                gate->Submit(command, CommandSource::Protocol, QStringLiteral("protocol"));
            }
        }
    }
    ReleaseOutputs();
    qCInfo(lcProtocol).noquote() << "finished:" << reason;
    // Comes last, with the outputs released and the state final, so a slot may start the next
    // protocol at once.
    emit finished(outcome, reason);
}

// Clearing the list makes a second call do nothing. Start uses this too, to give back a partial
// claim.
void ProtocolRunner::ReleaseOutputs() {
    for (Board& board : m_boards) {
        for (Output output : std::as_const(board.owned))
            board.gate->ReleaseOutput(output, CommandSource::Protocol);
        board.owned.clear();
    }
}

StepPath ProtocolRunner::NextStep() const {
    if (!IsActive())
        return {};
    // Works on a copy of the stack, so looking ahead does not move the run.
    std::vector<Frame> frames = m_frames;
    // Between steps the index already stands on the next step, so it moves on only while a step is
    // running.
    if (m_inStep)
        ++frames.back().index;
    // Walks like EnterNext without acting; an open repeat is guessed to go on.
    for (int guard = 0; guard < 10000; ++guard) {
        Frame& f = frames.back();
        if (f.index >= static_cast<int>(f.steps->size())) {
            if (frames.size() == 1)
                return {};
            const ProtocolStep& repeat = *f.repeat;
            const int pass = f.pass + 1;
            const bool again = repeat.until ? (repeat.maxCount == 0 || pass < repeat.maxCount)
                                            : pass < repeat.count;
            if (again) {
                f.index = 0;
                f.pass = pass;
                continue;
            }
            frames.pop_back();
            ++frames.back().index;
            continue;
        }
        const ProtocolStep& step = (*f.steps)[static_cast<std::size_t>(f.index)];
        if (step.type == ProtocolStep::Type::Repeat) {
            if (step.steps.empty()) {
                ++f.index;
                continue;
            }
            frames.push_back({&step.steps, 0, 0, &step, 0});
            continue;
        }
        return PathOf(frames);
    }
    return {};
}

// Adds up the planned time from the running step to the end. If exact is given it starts as true
// and turns false when part of the plan is open, for example a repeat with a condition.
qint64 ProtocolRunner::RemainingMs(bool* exact) const {
    if (exact)
        *exact = true;
    if (!IsActive())
        return 0;
    const qint64 now = RunNow();
    qint64 rest = 0;
    // A step that has run past its planned time, such as a question left open, counts as 0 and
    // does not shorten the rest.
    if (m_inStep)
        rest += std::max<qint64>(0, m_stepStart + PlannedDurationMs(Current(), exact) - now);
    // From the innermost list outwards. An outer frame's index stands on the repeat that the frame
    // inside it covers, so its sum begins one step later.
    for (std::size_t i = m_frames.size(); i-- > 0;) {
        const Frame& f = m_frames[i];
        const bool innermost = i + 1 == m_frames.size();
        // The innermost frame's index is the running step, or the next one between steps.
        const int first = f.index + ((innermost && !m_inStep) ? 0 : 1);
        for (int s = first; s < static_cast<int>(f.steps->size()); ++s)
            rest += PlannedDurationMs((*f.steps)[static_cast<std::size_t>(s)], exact);
        if (f.repeat) {
            // Only the rest of the present pass is counted, because nobody knows how many more
            // will follow.
            if (f.repeat->until) {
                if (exact)
                    *exact = false;
            } else {
                // With count 5 and one pass finished, the present pass is in the sums above and 5
                // - 1 - 1 = 3 full passes are added.
                rest += std::max(0, f.repeat->count - f.pass - 1) *
                        PlannedDurationMs(f.repeat->steps, exact);
            }
        }
    }
    return rest;
}
