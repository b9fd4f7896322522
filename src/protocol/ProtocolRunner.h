#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <functional>
#include <optional>
#include <vector>

#include "board/BoardCommand.h"
#include "board/ICommandGate.h"
#include "protocol/IProtocolPrompt.h"
#include "protocol/IQuantityReader.h"
#include "protocol/Protocol.h"
#include "protocol/ProtocolChecker.h"
#include "settings/IClock.h"

Q_DECLARE_LOGGING_CATEGORY(lcProtocol)

// Runs one protocol at a time. Every command goes through the gate with the
// source Protocol; the outputs the protocol drives are taken for the whole
// run. Steps start at their planned times (the sum of the durations before
// them, shifted only by holds, conditions and answers), never at the sum of
// late wake-ups.
//
// A step that names a board (the context's IProtocolBoards says which)
// goes to that board's gate and reads that board's values; the others go
// to the runner's own gate. The outputs are taken on each board, an all-off
// or a loss of any board the run uses ends it, and the end of a run that
// does not complete switches off every board it drives.
class ProtocolRunner : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Running, Held, Finished };
    enum class Outcome {
        Completed,
        Aborted,    // by the user, a timeout that aborts, or a refused command
        AllOff,     // an alarm or the user's all-off ended it
        BoardLost,  // the board went away
    };
    Q_ENUM(Outcome)

    ProtocolRunner(ICommandGate& gate, IClock& clock, IQuantityReader* reader,
                   IProtocolPrompt* prompt, QObject* parent = nullptr);
    ~ProtocolRunner() override;

    // Who answers ask steps from the next run on (not owned); nullptr: nobody.
    void SetPrompt(IProtocolPrompt* prompt) { m_prompt = prompt; }

    // Replaces the default all-off (a BoardCommand AllOff through the gate).
    void SetAllOffAction(std::function<void()> action) { m_allOffAction = std::move(action); }

    // Checks the protocol, takes its outputs and starts it. False, with the
    // reason in error, when it may not run; then nothing was sent or taken.
    bool Start(const Protocol& protocol, const ProtocolContext& context, QString* error = nullptr);

    // Hold: time and outputs stay as they are until Resume.
    void Hold();
    void Resume();
    // Ends the current step now; the next one starts at once.
    void Skip();
    void Abort(const QString& reason = {});
    // An alarm whose action is all off, or the user's all-off: stops the run
    // and leaves the switching off of that board to that all-off; the other
    // boards the run drives are switched off here.
    void OnAllOff(const QString& reason);
    void OnBoardLost();
    // The same for another board the run uses (nothing when it uses none
    // behind that gate); name says which in the reason.
    void OnAllOff(const ICommandGate& board, const QString& reason);
    void OnBoardLost(const ICommandGate& board, const QString& name);
    // Whether the running protocol drives or reads the board behind gate
    // (the runner's own included).
    bool Uses(const ICommandGate& gate) const;

    State GetState() const { return m_state; }
    bool IsActive() const { return m_state == State::Running || m_state == State::Held; }
    const Protocol& CurrentProtocol() const { return m_protocol; }
    StepPath CurrentStep() const;  // the step running now (a repeat's inner step)
    StepPath NextStep() const;     // a guess where a condition decides; empty at the end
    qint64 ElapsedMs() const;      // run time, holds excluded
    qint64 StartClockMs() const { return m_startClock; }  // the clock's time at the start
    qint64 RemainingMs(bool* exact = nullptr) const;
    // While a wait until waits: what it waits for, the value it reads now
    // (none while the quantity is not streamed), the time left before its
    // timeout and how long the condition has held so far.
    struct Waiting {
        ProtocolCondition condition;
        QString board;  // the board the step reads, empty: the run's own
        std::optional<double> value;
        qint64 timeLeftMs = 0;
        qint64 heldMs = 0;
    };
    std::optional<Waiting> CurrentWait() const;
    // "Waiting for pressure above 300 mbar for 10 s: now 245.3 mbar, held 0 s, 52 s left";
    // "... on left: now ..." for another board.
    static QString DescribeWait(const Waiting& waiting);
    // The outputs a protocol drives on its own board (the steps that name
    // no board), taken for its whole run.
    static QList<Output> OutputsUsed(const Protocol& protocol);

signals:
    void started();
    // plannedMs and actualMs are run time (holds excluded) since the start.
    void stepStarted(const StepPath& path, qint64 plannedMs, qint64 actualMs);
    void heldChanged(bool held);
    // A note step: for the event history and, while logging, the session record.
    void noteRequested(const QString& text);
    void finished(ProtocolRunner::Outcome outcome, const QString& reason);

private:
    struct Frame {
        const std::vector<ProtocolStep>* steps = nullptr;
        int index = 0;
        int pass = 0;
        const ProtocolStep* repeat = nullptr;  // nullptr for the top list
        qint64 passStart = 0;
    };
    enum class Progress { Done, Later, Blocked };
    enum class Entry { Entered, Later, End };
    // A board the run uses; the first is the runner's own.
    struct Board {
        QString name;  // as the program spells it; empty for the own board
        ICommandGate* gate = nullptr;
        IQuantityReader* reader = nullptr;
        bool drives = false;  // steps send to it (the own board always counts)
        QList<Output> owned;
        // Values this run has set, where a ramp without "from" starts.
        std::optional<int> frequency[kFrequencyGroupCount];
        std::optional<int> amplitude[kChannelCount];
        std::optional<int> regulationTarget;
    };

    qint64 RunNow() const;
    void Tick();
    Entry EnterNext(qint64 now);
    void BeginStep(const ProtocolStep& step);
    Progress Service(const ProtocolStep& step, qint64 now, qint64* due);
    void ScheduleAt(qint64 runMs);
    bool HasRoom() const;
    int BoardIndexOf(const ProtocolStep& step) const;
    Board& BoardOf(const ProtocolStep& step) { return m_boards[BoardIndexOf(step)]; }
    const ProtocolStep& Current() const;
    bool Send(const ProtocolStep& step, BoardCommand::Op op, int index = 0, int value = 0);
    std::optional<int> RampTracked(const ProtocolStep& step) const;  // what this run set last
    int RampValue(const ProtocolStep& step, int k, int n) const;
    bool ConditionMet(const ProtocolStep& step, const ProtocolCondition& condition) const;
    bool ResolveBoards(const std::vector<ProtocolStep>& steps, const ProtocolContext& context,
                       std::vector<ProtocolContext>* contexts, QString* error);
    // Stops the run; with allOff, every board it drives but spared is switched off.
    void Stop(Outcome outcome, const QString& reason, bool allOff, int spared = -1);
    int IndexOfGate(const ICommandGate& gate) const;  // -1: not a board of the run
    void ReleaseOutputs();
    StepPath PathOf(const std::vector<Frame>& frames) const;

    ICommandGate& m_gate;
    IClock& m_clock;
    IQuantityReader* m_reader;
    IProtocolPrompt* m_prompt;
    std::function<void()> m_allOffAction;

    State m_state = State::Idle;
    Protocol m_protocol;
    std::vector<Board> m_boards;        // of the current or last run; [0]: the own board
    QHash<QString, int> m_boardByName;  // a step's "board" as written, to its index
    std::vector<Frame> m_frames;
    bool m_inStep = false;
    bool m_inTick = false;
    qint64 m_stepStart = 0;  // planned run time of the current step
    qint64 m_nextStart = 0;  // planned run time of the step after it
    qint64 m_startClock = 0;
    qint64 m_heldTotal = 0;
    qint64 m_holdStartClock = 0;

    // Per step.
    int m_rampK = 0;
    int m_rampFrom = 0;
    int m_rampLast = 0;
    std::optional<qint64> m_metSince;
    int m_askToken = 0;
    bool m_askOpen = false;
    std::optional<qint64> m_askAnsweredAt;
};
