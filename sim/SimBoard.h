#pragma once

// Simulated board; see SimBoard.cpp.
class CSimBoard {
public:
    CSimBoard() = default;
};
