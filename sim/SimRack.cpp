/*
 * Turns one set of common options into a checked list of per-board options, then owns and runs the
 * boards built from such a list. Plan works on values alone and opens nothing, so a bad rack is
 * refused before any pty exists. The constructor takes the list as it is, which leaves the checks
 * to a prior call of Plan. Starting is all or nothing, and destruction stops the boards.
 */
#include "SimRack.h"

#include <QSet>

QList<SimOptions> CSimRack::Plan(const SimOptions& common, const SimRackOptions& rack,
                                 QString& error) {
    error.clear();
    if (rack.boards < 1 || rack.boards > kMaxBoards) {
        error = QStringLiteral("the number of boards must be 1..%1").arg(kMaxBoards);
        return {};
    }
    if (rack.namePrefix.isEmpty() && rack.boards > 1) {
        error = QStringLiteral("several boards need a name prefix");
        return {};
    }
    if (!rack.serials.isEmpty() && rack.serials.size() != rack.boards) {
        error = QStringLiteral("%1 boards need %1 serial numbers, %2 given")
                    .arg(rack.boards)
                    .arg(rack.serials.size());
        return {};
    }
    QList<SimOptions> boards;
    QSet<QString> serials;
    for (int i = 0; i < rack.boards; ++i) {
        SimOptions board = common;
        if (!rack.namePrefix.isEmpty())
            board.portName = rack.namePrefix + QString::number(i + 1);
        if (!CSimBoard::IsValidPortName(board.portName)) {
            error = QStringLiteral("invalid port name \"%1\"").arg(board.portName);
            return {};
        }
        if (!rack.serials.isEmpty())
            board.serialNumber = rack.serials[i];
        else if (!rack.serialPrefix.isEmpty())
            board.serialNumber =
                rack.serialPrefix + QStringLiteral("%1").arg(i + 1, 4, 10, QLatin1Char('0'));
        else
            board.serialNumber.clear();
        // Explicit serials are checked even when an entry is empty, since a list promises a number
        // for each board; without a list, an empty serial just means none.
        if (!rack.serials.isEmpty() || !board.serialNumber.isEmpty()) {
            if (!CSimBoard::IsValidSerialNumber(board.serialNumber)) {
                error = QStringLiteral(
                            "invalid serial number \"%1\" (1..64 printable ASCII "
                            "characters, no space at either end)")
                            .arg(board.serialNumber);
                return {};
            }
            if (serials.contains(board.serialNumber)) {
                error = QStringLiteral("serial number %1 given twice").arg(board.serialNumber);
                return {};
            }
            serials.insert(board.serialNumber);
        }
        // Seed 0 asks for a fresh seed, so it is passed on unchanged; a common seed of 7 gives
        // three boards 7, 8 and 9.
        if (common.seed != 0)
            board.seed = common.seed + static_cast<unsigned>(i);
        boards.append(board);
    }
    return boards;
}

// m_options and m_boards keep the same order, so one index addresses a board and its options.
CSimRack::CSimRack(const QList<SimOptions>& boards) : m_options(boards) {
    for (const SimOptions& options : boards)
        m_boards.push_back(std::make_unique<CSimBoard>(options));
}

CSimRack::~CSimRack() {
    Stop();
}

bool CSimRack::Start() {
    for (auto& board : m_boards) {
        if (!board->Start()) {
            // This also calls Stop on the failed board and on those not yet started, so
            // CSimBoard::Stop has to accept that.
            Stop();
            return false;
        }
    }
    return true;
}

void CSimRack::Stop() {
    for (auto& board : m_boards)
        board->Stop();
}

int CSimRack::Count() const {
    return static_cast<int>(m_boards.size());
}

CSimBoard& CSimRack::Board(int index) {
    // vector::at throws on a bad index; a negative one becomes huge in the cast and throws too.
    return *m_boards.at(static_cast<std::size_t>(index));
}

const CSimBoard& CSimRack::Board(int index) const {
    return *m_boards.at(static_cast<std::size_t>(index));
}

const SimOptions& CSimRack::Options(int index) const {
    return m_options.at(index);
}

bool CSimRack::IsAnyRunning() const {
    for (const auto& board : m_boards)
        if (board->IsRunning())
            return true;
    return false;
}
