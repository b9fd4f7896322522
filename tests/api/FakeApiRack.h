/*
 * Keeps a list of fake boards, each paired with its gate, and announces boards as they are added,
 * renamed or removed. AddBoard runs the whole path a client takes: check name and port, create the
 * station, tell the listeners, connect, then answer through the callback. Stations sit on the
 * heap, so pointers and references to a board stay valid while the list grows, and after its
 * removal too, because removed stations are kept until the rack goes.
 */
#pragma once

#include <QStringList>
#include <algorithm>
#include <memory>
#include <vector>

#include "api/FakeApiBoard.h"
#include "api/IApiRack.h"

// Boards behind their own fake gates, for the interface's tests: each board
// has its own wire, so a command that reaches the wrong board shows.
class FakeApiRack : public IApiRack {
    Q_OBJECT

public:
    // The order of the members matters: the gate refers to the board, so the board is built first
    // and destroyed last.
    struct Station {
        FakeApiBoard board;
        FakeApiGate gate{board};
    };

    // A board not connected, named name.
    FakeApiBoard& Add(const QString& name) {
        // Name and place in the list are set before the signal, so a slot finds the board under
        // its name in Boards().
        auto station = std::make_unique<Station>();
        station->board.name = name;
        m_stations.push_back(std::move(station));
        emit boardAdded(&m_stations.back()->board);
        return m_stations.back()->board;
    }
    // An index out of range throws from at(). Indexes follow the order of adding and move down
    // when an earlier board is removed.
    FakeApiBoard& Board(int i) { return m_stations.at(static_cast<std::size_t>(i))->board; }
    FakeApiGate& Gate(int i) { return m_stations.at(static_cast<std::size_t>(i))->gate; }
    int Count() const { return static_cast<int>(m_stations.size()); }

    QList<ApiRackBoard> Boards() const override {
        QList<ApiRackBoard> boards;
        for (const auto& s : m_stations)
            boards.append({&s->board, &s->gate, nullptr});
        return boards;
    }
    // The first board's ports, as the real rack has one list for all.
    QStringList ListPorts() const override {
        // An empty rack names the two ports a new FakeApiBoard has, so a first board can be added.
        // Otherwise the call counts in the first board's listPortsCalls.
        return m_stations.empty() ? QStringList{QStringLiteral("SIM1"), QStringLiteral("SIM2")}
                                  : m_stations.front()->board.ListPorts();
    }
    // Ports where no board answers: a board added there goes again.
    QStringList silentPorts;
    // Boards added from now on keep their connect's answer (FakeApiBoard::holdConnect).
    bool holdNewBoards = false;

    void AddBoard(const QString& name, const QString& port, AddDone done) override {
        if (name.contains(u'/')) {
            done(FakeApiBoard::Refused(Verdict::Reason::BadArgument,
                                       QStringLiteral("A board's name may not hold \"/\"")),
                 nullptr);
            return;
        }
        // A silent port need not be in the list: it passes here so that the failure comes later,
        // after the board was added.
        if (!ListPorts().contains(port) && !silentPorts.contains(port)) {
            done(FakeApiBoard::Refused(Verdict::Reason::BadArgument,
                                       QStringLiteral("No port %1").arg(port)),
                 nullptr);
            return;
        }
        // The name is formed before the station is added, so with two boards present an unnamed
        // one becomes "board 3".
        FakeApiBoard& board =
            Add(name.isEmpty() ? QStringLiteral("board %1").arg(Count() + 1) : name);
        // Listeners see the board come and go before the refusal arrives.
        if (silentPorts.contains(port)) {
            RemoveBoard(&board);
            done(FakeApiBoard::Refused(Verdict::Reason::None,
                                       QStringLiteral("No board answered on %1").arg(port)),
                 nullptr);
            return;
        }
        // Connect checks the board's own list, which starts with SIM1 and SIM2 only; without this
        // copy SIM3 would pass the rack's check and then be refused by the board.
        board.ports = ListPorts();
        board.holdConnect = holdNewBoards;
        // With a held connect this runs only at FinishConnect, after AddBoard has returned. The
        // reference still holds then, as it names the station on the heap, and done is captured as
        // a copy.
        board.Connect(port, [&board, done](const Verdict& v) { done(v, &board); });
    }
    Verdict RenameBoard(IApiBoard* board, const QString& name) override {
        Station* s = Find(board);
        if (!s || name.contains(u'/'))
            return FakeApiBoard::Refused(Verdict::Reason::BadArgument,
                                         QStringLiteral("A board's name may not hold \"/\""));
        // The new name is in place before the signal, which carries the old one, so a slot has
        // both.
        const QString from = std::exchange(s->board.name, name);
        emit boardRenamed(board, from);
        return {};
    }
    Verdict RemoveBoard(IApiBoard* board) override {
        const auto it = std::find_if(m_stations.begin(), m_stations.end(),
                                     [board](const auto& s) { return &s->board == board; });
        if (it == m_stations.end())
            return FakeApiBoard::Refused(Verdict::Reason::BadArgument, QStringLiteral("gone"));
        // Sent while the board is still listed and alive, so a slot may read it one last time.
        emit boardRemoved(board);
        removed.push_back(std::move(*it));  // kept, so a test can still read its wire
        m_stations.erase(it);
        return {};
    }

    std::vector<std::unique_ptr<Station>> removed;

private:
    // Looks among the present boards only: null or a removed board gives nullptr.
    Station* Find(const IApiBoard* board) {
        for (const auto& s : m_stations) {
            if (&s->board == board)
                return s.get();
        }
        return nullptr;
    }

    std::vector<std::unique_ptr<Station>> m_stations;
};
