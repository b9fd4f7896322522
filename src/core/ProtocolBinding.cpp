/*
 * Connects one board's protocol run to the live boards: it builds the context a protocol is
 * checked against, resolves the board names in steps, and turns all-off requests and lost ports
 * into calls that stop the runner. Stops from the own board reach the runner without a gate; stops
 * from other boards in the rack carry their gate and name, and pass only while the run uses that
 * gate. The runner is held through a guarded pointer, so the handlers test it before use.
 */
#include "core/ProtocolBinding.h"

#include "board/Quantities.h"
#include "core/BoardRack.h"
#include "core/FlowLoops.h"
#include "core/Instrument.h"
#include "protocol/IProtocolBoards.h"

// The rack's boards by their names, or this board alone by its own.
class ProtocolBinding::RackBoards final : public IProtocolBoards {
public:
    explicit RackBoards(ProtocolBinding& binding) : m_binding(binding) {}

    std::optional<Board> Find(const QString& name) const override {
        Instrument* board = Resolve(name);
        if (board == nullptr)
            return std::nullopt;
        Board found;
        found.name = board->Name();
        found.gate = &board->Gate();
        found.reader = &board->Protocols().Reader();
        // Decided by address, not by name, so it stays right however the boards are named.
        found.own = board == &m_binding.m_instrument;
        return found;
    }

    // An unknown name gives a default context, not an error; Find is what tells the two cases
    // apart.
    ProtocolContext ContextOf(const QString& name) const override {
        Instrument* board = Resolve(name);
        return board ? board->Protocols().Context() : ProtocolContext{};
    }

    QStringList Names() const override {
        if (m_binding.m_rack)
            return m_binding.m_rack->Names();
        const QString own = m_binding.m_instrument.Name();
        return own.isEmpty() ? QStringList() : QStringList{own};
    }

private:
    // With a rack the answer is the rack's alone, and the own name is not tried after it. Without
    // one, "Left Rig" finds a board named "left rig", while an empty name finds nothing, even when
    // the board itself has no name yet.
    Instrument* Resolve(const QString& name) const {
        if (m_binding.m_rack)
            return m_binding.m_rack->Find(name);
        Instrument& own = m_binding.m_instrument;
        const bool same = !name.isEmpty() && own.Name().compare(name, Qt::CaseInsensitive) == 0;
        return same ? &own : nullptr;
    }

    ProtocolBinding& m_binding;
};

ProtocolBinding::ProtocolBinding(Instrument& instrument, QObject* parent)
    : QObject(parent),
      m_instrument(instrument),
      m_reader(m_clock,
               [this](SensorKind kind) {
                   // The snapshot the last refresh took; its counts tell fresh from stale.
                   const DeviceState& state = m_instrument.Link().Snapshot().state;
                   // The value travels with its count because a stream may deliver the same value
                   // twice, and the value alone could not show that something new came in.
                   return StreamQuantityReader::Sample{QuantityValue(state, kind),
                                                       state.valueCount[static_cast<int>(kind)]};
               }),
      m_boards(std::make_unique<RackBoards>(*this)) {
    connect(&m_instrument.Gate(), &CommandGate::protocolAbortRequested, this,
            &ProtocolBinding::OnAllOffRequested);
    // One loss can reach the runner twice: first through OnAllOffRequested, when the alarm asks
    // for all off, then here.
    connect(&m_instrument.Link(), &CDeviceLink::portLost, this, [this] {
        if (m_runner)
            m_runner->OnBoardLost();
    });
}

// Defined here because the unique_ptr to RackBoards needs the complete class, which the header
// only declares.
ProtocolBinding::~ProtocolBinding() = default;

ProtocolContext ProtocolBinding::Context() const {
    ProtocolContext context;
    const CDeviceLink& link = m_instrument.Link();
    // Drivers count from 1, so entry 0 is left at its default.
    for (int driver = 1; driver <= 4; ++driver)
        context.driverInstalled[driver] = link.IsDriverInstalled(driver);
    context.limits = m_instrument.Gate().Limits();
    context.canAsk = m_canAsk;
    // The flow loops are made only when a protocol sets a flow.
    Instrument* instrument = &m_instrument;
    // The function keeps a bare pointer to the instrument, so a context must not be used after its
    // instrument is gone.
    context.flowDrive = [instrument](int channel, double flow, QString* why) {
        return instrument->Flow().OpenLoopDrive(channel, flow, why);
    };
    // Without a connected board the group frequencies and streams keep their defaults; the
    // drivers, limits and flow function above are filled in either way.
    if (link.IsConnected()) {
        for (int g = 0; g < kFrequencyGroupCount; ++g)
            context.groupFrequency[g] = m_instrument.Gate().SwitchOnFrequency(g);
        for (int k = 1; k < kSensorKindCount; ++k) {
            if (link.IsStreamOn(static_cast<SensorKind>(k)))
                context.streams.insert(static_cast<SensorKind>(k));
        }
    }
    // Not owned by the context: it points into this binding and is valid only as long as the
    // binding lives.
    context.boards = m_boards.get();
    return context;
}

const IProtocolBoards& ProtocolBinding::Boards() const {
    return *m_boards;
}

void ProtocolBinding::SetRack(BoardRack* rack) {
    // Dropping the old connections first keeps a second call from delivering each stop twice, and
    // cuts off the boards of the previous rack.
    for (const QMetaObject::Connection& connection : std::as_const(m_rackConnections))
        disconnect(connection);
    m_rackConnections.clear();
    m_rack = rack;
    if (rack == nullptr)
        return;
    // Boards already in the rack are watched now; those added later come through boardAdded.
    for (Instrument* board : rack->Boards())
        Watch(board);
    m_rackConnections << connect(rack, &BoardRack::boardAdded, this, &ProtocolBinding::Watch);
    // Before the board goes: the run still switches it off through its gate.
    m_rackConnections << connect(rack, &BoardRack::boardRemoved, this, [this](Instrument* board) {
        // The own board is left out here and in Watch, since the constructor's connections already
        // handle its stops.
        if (board != &m_instrument)
            OnOtherLost(board);
    });
}

void ProtocolBinding::Watch(Instrument* board) {
    if (board == &m_instrument)
        return;
    m_rackConnections << connect(&board->Gate(), &CommandGate::protocolAbortRequested, this,
                                 [this, board](const QString& why) { OnOtherAllOff(board, why); });
    m_rackConnections << connect(&board->Link(), &CDeviceLink::portLost, this,
                                 [this, board] { OnOtherLost(board); });
}

// The runner gets the gate, to know which of its boards stopped, and a reason naming the board:
// "pressure too high" from "left rig" becomes "pressure too high (on left rig)".
void ProtocolBinding::OnOtherAllOff(Instrument* board, const QString& why) {
    // The run's own switch-off of that board comes here too, once it has stopped.
    if (!m_runner || !m_runner->Uses(board->Gate()))
        return;
    // A lost port raises its alarm (all off) before the loss reaches portLost.
    if (!board->Link().IsConnected())
        m_runner->OnBoardLost(board->Gate(), board->Name());
    else
        m_runner->OnAllOff(board->Gate(), QStringLiteral("%1 (on %2)").arg(why, board->Name()));
}

void ProtocolBinding::OnOtherLost(Instrument* board) {
    if (m_runner && m_runner->Uses(board->Gate()))
        m_runner->OnBoardLost(board->Gate(), board->Name());
}

void ProtocolBinding::Attach(ProtocolRunner* runner) {
    m_runner = runner;
}

// The prompt counts only on the call that makes the runner; later calls ignore it, so a change of
// prompt has to go through SetPrompt.
ProtocolRunner& ProtocolBinding::MakeRunner(IProtocolPrompt* prompt) {
    if (!m_ownRunner) {
        // The runner uses m_runClock and m_reader, which the class declares before m_ownRunner, so
        // they are destroyed after it. Keep that order.
        m_ownRunner =
            std::make_unique<ProtocolRunner>(m_instrument.Gate(), m_runClock, &m_reader, prompt);
        m_canAsk = prompt != nullptr;
        Attach(m_ownRunner.get());
    }
    return *m_ownRunner;
}

// Makes the runner if there is none yet. m_canAsk must follow the prompt, because Context passes
// it on to the check.
void ProtocolBinding::SetPrompt(IProtocolPrompt* prompt) {
    MakeRunner(prompt).SetPrompt(prompt);
    m_canAsk = prompt != nullptr;
}

void ProtocolBinding::OnAllOffRequested(const QString& why) {
    // The runner's own all-off comes here too, after it has stopped.
    if (!m_runner || !m_runner->IsActive())
        return;
    // A lost port raises its alarm (all off) before the loss reaches portLost.
    if (!m_instrument.Link().IsConnected())
        m_runner->OnBoardLost();
    else
        m_runner->OnAllOff(why);
}
