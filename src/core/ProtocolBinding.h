#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <memory>

#include "protocol/ProtocolChecker.h"
#include "protocol/ProtocolRunner.h"
#include "protocol/StreamQuantityReader.h"
#include "settings/SteadyClock.h"

class BoardRack;
class IProtocolBoards;
class Instrument;

// What a protocol run takes from the instrument: the latest streamed values
// for its conditions, what the board offers now (drivers, limits, streams on)
// for the check, the other boards its steps may name, and the stops: an
// all-off (an alarm, the All off button) and a lost board end the run, on
// this board or on any other board the run uses. QtCore only; the window and
// the run without a window share it.
class ProtocolBinding : public QObject {
    Q_OBJECT
public:
    explicit ProtocolBinding(Instrument& instrument, QObject* parent = nullptr);
    ~ProtocolBinding() override;

    IQuantityReader& Reader() { return m_reader; }
    // This board's context, with the boards its steps may name.
    ProtocolContext Context() const;

    // The boards of the rack (not owned) that this board's runs may name by
    // name, each driven through its own gate; nullptr: this board alone.
    // BoardRack sets it on every board it makes.
    void SetRack(BoardRack* rack);
    // The boards a step may name: the rack's, or this board alone.
    const IProtocolBoards& Boards() const;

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
    class RackBoards;

    void OnAllOffRequested(const QString& why);
    void Watch(Instrument* board);
    void OnOtherAllOff(Instrument* board, const QString& why);
    void OnOtherLost(Instrument* board);

    Instrument& m_instrument;
    SteadyClock m_clock;  // the reader's sense of fresh
    StreamQuantityReader m_reader;
    QPointer<BoardRack> m_rack;
    std::unique_ptr<RackBoards> m_boards;
    QList<QMetaObject::Connection> m_rackConnections;
    QPointer<ProtocolRunner> m_runner;
    SteadyClock m_runClock;
    std::unique_ptr<ProtocolRunner> m_ownRunner;
    bool m_canAsk = true;
};
