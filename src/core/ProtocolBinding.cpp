/*
 * Ties a protocol runner to one instrument. Context collects the drivers, limits, group
 * frequencies and streams as they are at the call, while the reader takes values from the link's
 * latest snapshot. In the other direction the gate's abort request and the link's portLost are
 * passed on to the attached runner. MakeRunner and SetPrompt work on one owned runner, and
 * m_canAsk follows the prompt they were given, for the next Context.
 */
#include "core/ProtocolBinding.h"

#include "board/Quantities.h"
#include "core/FlowLoops.h"
#include "core/Instrument.h"

ProtocolBinding::ProtocolBinding(Instrument& instrument, QObject* parent)
    : QObject(parent), m_instrument(instrument), m_reader(m_clock, [this](SensorKind kind) {
          // The snapshot the last refresh took; its counts tell fresh from stale.
          const DeviceState& state = m_instrument.Link().Snapshot().state;
          return StreamQuantityReader::Sample{QuantityValue(state, kind),
                                              state.valueCount[static_cast<int>(kind)]};
      }) {
    connect(&m_instrument.Gate(), &CommandGate::protocolAbortRequested, this,
            &ProtocolBinding::OnAllOffRequested);
    connect(&m_instrument.Link(), &CDeviceLink::portLost, this, [this] {
        if (m_runner)
            m_runner->OnBoardLost();
    });
}

ProtocolContext ProtocolBinding::Context() const {
    ProtocolContext context;
    const CDeviceLink& link = m_instrument.Link();
    // Drivers are numbered from 1, so the entry at index 0 is not set here.
    for (int driver = 1; driver <= 4; ++driver)
        context.driverInstalled[driver] = link.IsDriverInstalled(driver);
    context.limits = m_instrument.Gate().Limits();
    context.canAsk = m_canAsk;
    // The flow loops are made only when a protocol sets a flow.
    Instrument* instrument = &m_instrument;
    context.flowDrive = [instrument](int channel, double flow, QString* why) {
        return instrument->Flow().OpenLoopDrive(channel, flow, why);
    };
    // Without a board the frequencies and streams keep the context's defaults.
    if (link.IsConnected()) {
        for (int g = 0; g < kFrequencyGroupCount; ++g)
            context.groupFrequency[g] = m_instrument.Gate().SwitchOnFrequency(g);
        for (int k = 1; k < kSensorKindCount; ++k) {
            if (link.IsStreamOn(static_cast<SensorKind>(k)))
                context.streams.insert(static_cast<SensorKind>(k));
        }
    }
    return context;
}

void ProtocolBinding::Attach(ProtocolRunner* runner) {
    m_runner = runner;
}

ProtocolRunner& ProtocolBinding::MakeRunner(IProtocolPrompt* prompt) {
    // The prompt counts only on the call that makes the runner; a later call ignores it, which is
    // why SetPrompt also hands it to the runner itself.
    if (!m_ownRunner) {
        m_ownRunner =
            std::make_unique<ProtocolRunner>(m_instrument.Gate(), m_runClock, &m_reader, prompt);
        m_canAsk = prompt != nullptr;
        Attach(m_ownRunner.get());
    }
    return *m_ownRunner;
}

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
