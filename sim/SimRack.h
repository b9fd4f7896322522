#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "SimBoard.h"

// How several simulated boards in one process are told apart.
struct SimRackOptions {
    int boards = 1;        // 1..CSimRack::kMaxBoards
    QString namePrefix;    // links <prefix>1..<prefix>N; empty: one board, named by its options
    QString serialPrefix;  // serial numbers <prefix>0001..; empty: none
    QStringList serials;   // one per board, in order, in place of the prefix's numbers
};

// Several simulated boards in one process, each on its own pty, thread and
// state, as a rack of boards behind their own USB adapters.
class CSimRack {
public:
    static constexpr int kMaxBoards = 16;

    // Each board's options: the common ones with its own name, serial number
    // and seed (the seed counts up from board to board, so that a seeded rack
    // repeats without every board drawing the same numbers). Empty, with the
    // reason in error, when the rack cannot be made so.
    static QList<SimOptions> Plan(const SimOptions& common, const SimRackOptions& rack,
                                  QString& error);

    explicit CSimRack(const QList<SimOptions>& boards);
    ~CSimRack();
    CSimRack(const CSimRack&) = delete;
    CSimRack& operator=(const CSimRack&) = delete;

    // All or none: when one board cannot start, those started stop again.
    bool Start();
    // Stops every board and removes every link and serial number file.
    void Stop();

    int Count() const;
    CSimBoard& Board(int index);  // 0..Count() - 1
    const CSimBoard& Board(int index) const;
    const SimOptions& Options(int index) const;
    bool IsAnyRunning() const;

private:
    QList<SimOptions> m_options;
    std::vector<std::unique_ptr<CSimBoard>> m_boards;
};
