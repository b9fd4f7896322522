#pragma once

#include "board/DeviceTypes.h"

// The latest value of a streamed quantity, in the units the user sees; fresh
// is false when the board has sent none lately (stream off, board silent).
struct QuantityReading {
    double value = 0;
    bool fresh = false;
};

class IQuantityReader {
public:
    virtual ~IQuantityReader() = default;
    virtual QuantityReading Latest(SensorKind kind) const = 0;
};
