#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "protocol/ProtocolChecker.h"
#include "protocol/ProtocolRunner.h"
#include "protocol/StreamQuantityReader.h"
#include "settings/SteadyClock.h"

class Instrument;

// What a protocol run takes from the instrument: the latest streamed values
// for its conditions, what the board offers now (drivers, limits, streams on)
// for the check, and the stops: an all-off (an alarm, the All off button)
// and a lost board end the run. QtCore only; the window and the run without
// a window share it.
class ProtocolBinding : public QObject {
    Q_OBJECT
public:
    explicit ProtocolBinding(Instrument& instrument, QObject* parent = nullptr);

    IQuantityReader& Reader() { return m_reader; }
    ProtocolContext Context() const;

    // The runner (not owned) that all-off and a lost board stop from now on.
    void Attach(ProtocolRunner* runner);

    // The instrument's one runner, on the steady clock, owned and attached
    // here, so the window's page and the automation interface share it.
    // prompt answers its ask steps (not owned); without one the check
    // refuses them. Made on the first call; later calls return it.
    ProtocolRunner& MakeRunner(IProtocolPrompt* prompt);
    ProtocolRunner* Runner() const { return m_runner; }
    // Who answers the runner's ask steps from now on (not owned); nullptr:
    // nobody, and the check refuses them.
    void SetPrompt(IProtocolPrompt* prompt);

private:
    void OnAllOffRequested(const QString& why);

    Instrument& m_instrument;
    SteadyClock m_clock;  // the reader's sense of fresh
    StreamQuantityReader m_reader;
    QPointer<ProtocolRunner> m_runner;
    SteadyClock m_runClock;
    std::unique_ptr<ProtocolRunner> m_ownRunner;
    bool m_canAsk = true;
};
