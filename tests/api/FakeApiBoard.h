/*
 * Plays a board and its command gate in memory, so interface tests need no hardware. Direct calls
 * such as Connect, Run or Calibrate change the ApiBoardState and answer before they return, unless
 * a held connect is asked for. Commands take the other path: Submit checks connection, owner and
 * limits in that order, then writes into the same state and adds a line to the wire. The gate
 * keeps a reference to its board, so the board must outlive it. Tests read the public fields to
 * see what arrived and set them to steer the answers. Nothing here locks, so board and gate belong
 * on one thread.
 */
#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <optional>

#include "api/IApiBoard.h"
#include "board/BoardCommand.h"
#include "board/DriverRanges.h"
#include "board/ICommandGate.h"

// A board behind a gate, for the interface's tests: the gate checks limits,
// owners and the connection like the real one must, and what it lets through
// lands on a fake wire (one text line per command) and in the state.

class FakeApiBoard : public IApiBoard {
    Q_OBJECT

public:
    QString name = QStringLiteral("board 1");
    QString identity;
    QStringList ports{QStringLiteral("SIM1"), QStringLiteral("SIM2")};
    QStringList protocolFiles{QStringLiteral("prime.pvp")};
    // The gate writes here directly, while State() hands out a copy: a snapshot taken before a
    // command does not change with it.
    ApiBoardState state;
    QStringList wire;          // what reached the board
    bool holdConnect = false;  // keep connect's answer until FinishConnect
    Done pendingConnect;
    int protocolMillis = -1;  // >= 0: a run finishes by itself after this long

    // The installed drivers decide which channels the gate lets switch and which amplitude and
    // frequency ranges it accepts, so a test of those refusals changes these flags first.
    FakeApiBoard() {
        state.driverInstalled[kDriverAltis4] = true;
        state.driverInstalled[kDriverSalva] = true;
        state.driverInstalled[kDriverTovan] = true;
    }

    QString Name() const override { return name; }
    QString Identity() const override { return identity; }
    ApiBoardState State() const override { return state; }
    // Goes up with each AllOff the gate accepts and with each AbortProtocol, even one that is
    // refused because nothing runs.
    quint64 allOffs = 0;
    quint64 AllOffCount() const override { return allOffs; }
    // listPorts as costly as the system's device walk can be; counted, and
    // the count noted with every command that reaches the wire and every abort.
    int listPortsMicros = 0;
    // Mutable because ListPorts is const and still has to count its calls.
    mutable int listPortsCalls = 0;
    // One entry per accepted command or abort, holding the count at that moment. Two neighbouring
    // entries of 3 and 3 mean no port walk came between them.
    QList<int> listPortsCallsAtSwitchOff;
    std::function<void()> onFirstListPorts;  // once, at the first call
    QStringList ListPorts() const {
        // The count goes up before the hook runs, so a hook that calls ListPorts itself sees 2 and
        // does not start itself again.
        if (++listPortsCalls == 1 && onFirstListPorts)
            onFirstListPorts();
        // Spins instead of sleeping on a timer, so the calling thread is blocked as in a slow
        // system call. With listPortsMicros at 0 the loop ends at its first check.
        QElapsedTimer busy;
        busy.start();
        // The cast comes before the multiplication: 3000000 microseconds are 3000000000 ns, more
        // than a 32-bit int holds.
        while (busy.nsecsElapsed() < qint64(listPortsMicros) * 1000) {
        }
        return ports;
    }

    // The state reads as connected before the answer goes out, also when the answer is held; a
    // refused port leaves the state as it was.
    void Connect(const QString& port, Done done) override {
        if (!ports.contains(port)) {
            done(Refused(Verdict::Reason::BadArgument,
                         QStringLiteral("No port %1: listPorts names the ports").arg(port)));
            return;
        }
        state.connected = true;
        state.port = port;
        state.firmwareDate = 20240115;
        if (holdConnect) {
            pendingConnect = std::move(done);
            return;
        }
        done(Verdict{});
    }
    // Empties pendingConnect before calling it, so the callback may start another held connect
    // without losing it, and a second FinishConnect does nothing.
    void FinishConnect() {
        if (pendingConnect)
            std::exchange(pendingConnect, nullptr)(Verdict{});
    }
    // Only records the call and returns the verdict the test has set; neither the state nor the
    // wire changes.
    Verdict SetFlow(int channel, double flow, bool closedLoop, const QString& sourceName) override {
        flows << FlowCall{channel, flow, closedLoop, sourceName};
        return flowVerdict;
    }
    struct FlowCall {
        int channel = 0;
        double flow = 0;
        bool closedLoop = false;
        QString sourceName;
    };
    QList<FlowCall> flows;
    Verdict flowVerdict;
    // Clears the connection alone: channels, streams and a running protocol keep their values in
    // the state.
    Verdict Disconnect() override {
        state.connected = false;
        state.port.clear();
        return {};
    }
    // Answers before it returns, so a caller must be ready for done to run inside this call.
    void RunProtocol(const QString& fileName, const QJsonObject& protocol, Done done) override {
        done(Run(fileName, protocol));
    }
    // Checks run from the general to the particular, and the first that fails gives the reason. An
    // empty fileName means the protocol object itself is run and needs a "steps" array, though an
    // empty array passes; with a file name the object is not looked at.
    Verdict Run(const QString& fileName, const QJsonObject& protocol) {
        if (!state.connected)
            return Refused(Verdict::Reason::NoBoard, QStringLiteral("No board: connect first"));
        if (state.protocolState != u"idle")
            return Refused(Verdict::Reason::None, QStringLiteral("A protocol runs already"));
        if (fileName.isEmpty() && !protocol.value(u"steps").isArray())
            return Refused(Verdict::Reason::BadArgument, QStringLiteral("No steps"));
        if (!fileName.isEmpty() && !protocolFiles.contains(fileName))
            return Refused(Verdict::Reason::None,
                           QStringLiteral("No protocol file %1").arg(fileName));
        state.protocolName = fileName.isEmpty() ? QStringLiteral("inline") : fileName;
        SetProtocol(QStringLiteral("running"));
        // The board is the timer's context object, so a board destroyed before the time takes the
        // callback with it. A value of 0 finishes on the next turn of the event loop, not inside
        // this call.
        if (protocolMillis >= 0)
            QTimer::singleShot(protocolMillis, this, [this] {
                // An abort has already set the state to idle, so no "finished" follows it while
                // nothing runs. A held run is not idle and does finish.
                if (state.protocolState != u"idle")
                    SetProtocol(QStringLiteral("finished"));
            });
        return {};
    }
    Verdict HoldProtocol() override { return Move(u"running", QStringLiteral("held")); }
    Verdict ResumeProtocol() override { return Move(u"held", QStringLiteral("running")); }
    // Counts the all-off before looking at the protocol, since an abort switches things off
    // whether or not one runs.
    Verdict AbortProtocol() override {
        listPortsCallsAtSwitchOff.append(listPortsCalls);
        ++allOffs;
        if (state.protocolState == u"idle")
            return Refused(Verdict::Reason::None, QStringLiteral("No protocol runs"));
        SetProtocol(QStringLiteral("aborted"));
        return {};
    }
    // The seconds go out in the event and nowhere else: logging stays on until StopLogging.
    Verdict StartLogging(const QString& fileName, int seconds) override {
        state.logging = true;
        state.logFile = fileName;
        emit EventOccurred(QStringLiteral("logging"),
                           {{"active", true}, {"file", fileName}, {"seconds", seconds}});
        return {};
    }
    // Answers with the plan it was given, so a client sees its parameters arrive.
    void Calibrate(const CalibrationPlan& plan, bool save, CalibrateDone done) override {
        if (!state.connected) {
            done(Refused(Verdict::Reason::NoBoard, QStringLiteral("No board is connected")), {});
            return;
        }
        // Plans count channels from 0 and answers from 1, so a plan for channel 4 is answered as
        // 5. The save flag comes back as "saved"; nothing is stored.
        done({}, {{"channel", plan.channel + 1},
                  {"frequency", plan.frequency},
                  {"points", plan.points},
                  {"minAmplitude", plan.minAmplitude},
                  {"maxAmplitude", plan.maxAmplitude},
                  {"settleWindowMs", plan.settleWindowMs},
                  {"settleTimeoutMs", plan.settleTimeoutMs},
                  {"settleTolerance", plan.settleTolerance},
                  {"settleFloor", plan.settleFloor},
                  {"saved", save}});
    }
    Verdict StopLogging() override {
        if (!state.logging)
            return Refused(Verdict::Reason::None, QStringLiteral("Logging is not running"));
        state.logging = false;
        return {};
    }

    // Replaces the whole list, so a kind missing from values is no longer in the latest ones. The
    // state is set before the signal, and a slot that reads State() sees the new values.
    void Sample(const QList<QuantitySample>& values) {
        state.latest.clear();
        for (const QuantitySample& s : values)
            state.latest.append({s.kind, s.value, 0.0});
        emit ValuesSampled(values);
    }
    // Raising the same alarm twice lists it twice, and one clear removes both. The signal goes out
    // on each call, whether or not the list changed.
    void RaiseAlarm(const QString& alarm, bool active) {
        if (active)
            state.activeAlarms.append(alarm);
        else
            state.activeAlarms.removeAll(alarm);
        emit AlarmChanged(alarm, active, QStringLiteral("%1 alarm").arg(alarm));
    }

    // Builds every refusal of the board, its gate and the rack; a default Verdict is what they
    // return for yes.
    static Verdict Refused(Verdict::Reason reason, const QString& text) {
        return Verdict{false, reason, text};
    }

private:
    // "finished" and "aborted" are only announced: the signal carries them, while the state goes
    // straight to "idle" so that the next Run is accepted. The name of the last protocol stays.
    void SetProtocol(const QString& to) {
        const bool ends = to == u"finished" || to == u"aborted";
        state.protocolState = ends ? QStringLiteral("idle") : to;
        emit ProtocolChanged(to, {{"name", state.protocolName}});
    }
    // Makes the step only from the one state named: a hold needs "running", a resume needs "held".
    // Otherwise the refusal tells the present state.
    Verdict Move(QStringView from, const QString& to) {
        if (state.protocolState != from)
            return Refused(Verdict::Reason::None,
                           QStringLiteral("The protocol is %1").arg(state.protocolState));
        SetProtocol(to);
        return {};
    }
};

// Ownership lives in this gate and the values live in the board's state, so clearing one does not
// touch the other. Each refusal returns before the wire is written, which keeps the wire a list of
// accepted commands.
class FakeApiGate : public ICommandGate {
public:
    explicit FakeApiGate(FakeApiBoard& instrument) : m_instrument(instrument) {}

    QList<QPair<CommandSource, QString>> senders;  // who submitted, allowed or not

    Verdict Submit(const BoardCommand& c, CommandSource source,
                   const QString& sourceName) override {
        // Noted before the first check, so a test can tell a refused command from one that was
        // never sent.
        senders.append({source, sourceName});
        ApiBoardState& s = m_instrument.state;
        using Op = BoardCommand::Op;
        if (!s.connected)
            return FakeApiBoard::Refused(Verdict::Reason::NoBoard,
                                         QStringLiteral("No board: connect first"));
        const std::optional<Output> output = OutputOf(c);
        // A command that touches no ownable output counts as Manual and passes for any sender.
        // AllOff is one of these, so it works even while a protocol holds outputs.
        const CommandSource owner = output ? OwnerOf(*output) : CommandSource::Manual;
        if (owner != CommandSource::Manual && owner != source)
            return FakeApiBoard::Refused(Verdict::Reason::Owner,
                                         QStringLiteral("A protocol owns this output"));
        switch (c.op) {
            case Op::ChannelOn:
            case Op::ChannelOff:
                if (!ChannelInstalled(s.driverInstalled, c.index))
                    return FakeApiBoard::Refused(Verdict::Reason::Limit,
                                                 QStringLiteral("No driver for this channel"));
                s.channelOn[c.index] = c.op == Op::ChannelOn;
                break;
            case Op::SetAmplitude:
                if (!AmplitudeRangeFor(s.driverInstalled, c.index).Contains(c.value))
                    return FakeApiBoard::Refused(Verdict::Reason::Limit,
                                                 QStringLiteral("Amplitude out of range"));
                s.amplitude[c.index] = c.value;
                break;
            case Op::SetFrequency:
                if (!FrequencyRangeFor(s.driverInstalled, c.index).Contains(c.value))
                    return FakeApiBoard::Refused(Verdict::Reason::Limit,
                                                 QStringLiteral("Frequency out of range"));
                s.frequency[c.index] = c.value;
                break;
            case Op::SetShape:
                s.shape[c.index] = c.value;
                break;
            case Op::OpenValve:
            case Op::CloseValve:
                // Valves count from 1 and the array from 0: valve 1 is valveOpen[0]. Channels need
                // no such shift.
                s.valveOpen[c.index - 1] = c.op == Op::OpenValve;
                break;
            case Op::SetFluid:
                s.fluid = c.value;
                break;
            case Op::StreamOn:
                // Keeps each kind in the list once, so switching a stream on twice does not double
                // its samples.
                if (!s.streamsOn.contains(c.kind))
                    s.streamsOn.append(c.kind);
                break;
            case Op::StreamOff:
                s.streamsOn.removeAll(c.kind);
                break;
            case Op::SelectRegulation:
                s.regulationType = c.value;
                break;
            case Op::SetRegulationTarget:
                s.regulationTarget = c.value;
                break;
            case Op::StartRegulation:
                // Starting needs a type selected beforehand; the type stays selected after a stop,
                // so a restart needs no new choice.
                if (s.regulationType == kFlowControlNone)
                    return FakeApiBoard::Refused(Verdict::Reason::BadArgument,
                                                 QStringLiteral("Select a regulation first"));
                s.regulationRunning = true;
                break;
            case Op::StopRegulation:
                s.regulationRunning = false;
                break;
            case Op::AllOff:
                for (bool& on : s.channelOn)
                    on = false;
                s.regulationRunning = false;
                ++m_instrument.allOffs;
                break;
            case Op::ToggleLed:
                break;
        }
        // Reached only by accepted commands, after the state has changed.
        m_instrument.wire.append(WireText(c));
        m_instrument.listPortsCallsAtSwitchOff.append(m_instrument.listPortsCalls);
        return {};
    }
    // An owner may take its own output again, but no other sender can take it until it is
    // released. Asking for it as Manual does not free it either.
    bool TakeOutput(Output output, CommandSource owner) override {
        const CommandSource current = OwnerOf(output);
        if (current != CommandSource::Manual && current != owner)
            return false;
        m_owners[output] = owner;
        return true;
    }
    // A release by anyone but the present owner is ignored, so a late one cannot free an output
    // that now belongs to someone else.
    void ReleaseOutput(Output output, CommandSource owner) override {
        if (OwnerOf(output) == owner)
            m_owners.remove(output);
    }
    // No entry means Manual, which is why releasing removes the entry instead of storing a value.
    CommandSource OwnerOf(Output output) const override {
        return m_owners.value(output, CommandSource::Manual);
    }

    // Four numbers with spaces between, the enums as their values: amplitude 120 on index 2 gives
    // the op's number, 2, 120 and the kind's number. Tests that compare lines can build the
    // expected one with this same method.
    static QString WireText(const BoardCommand& c) {
        return QStringLiteral("%1 %2 %3 %4")
            .arg(static_cast<int>(c.op))
            .arg(c.index)
            .arg(c.value)
            .arg(static_cast<int>(c.kind));
    }

private:
    static std::optional<Output> OutputOf(const BoardCommand& c) {
        using Op = BoardCommand::Op;
        switch (c.op) {
            case Op::ChannelOn:
            case Op::ChannelOff:
            case Op::SetAmplitude:
                // Relies on Output numbering the channels just as the command's index does.
                return static_cast<Output>(c.index);
            case Op::OpenValve:
            case Op::CloseValve:
                return c.index == 1 ? Output::Valve1 : Output::Valve2;
            case Op::SelectRegulation:
            case Op::SetRegulationTarget:
            case Op::StartRegulation:
            case Op::StopRegulation:
                return Output::Regulation;
            default:
                // Frequency, shape, fluid, streams, the LED and AllOff have no owner to ask.
                return std::nullopt;
        }
    }

    FakeApiBoard& m_instrument;
    QMap<Output, CommandSource> m_owners;
};
