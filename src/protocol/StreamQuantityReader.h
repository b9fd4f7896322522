#pragma once

#include <functional>

#include "board/DeviceTypes.h"
#include "protocol/ProtocolRunner.h"
#include "settings/IClock.h"

// Latest values for conditions, from what the link has parsed: a value is
// fresh while new ones keep coming (the parser's count of values of its kind
// moved within staleAfterMs). A stream switched off or a silent board makes
// it stale, and a stale value never meets a condition.
class StreamQuantityReader : public IQuantityReader {
public:
    struct Sample {
        double value = 0;   // in the units the user sees (QuantityValue)
        quint32 count = 0;  // values of this kind parsed so far
    };
    StreamQuantityReader(const IClock& clock, std::function<Sample(SensorKind)> sample,
                         qint64 staleAfterMs = 1000)
        : m_clock(clock), m_sample(std::move(sample)), m_staleAfterMs(staleAfterMs) {}

    QuantityReading Latest(SensorKind kind) const override {
        const int k = static_cast<int>(kind);
        if (k <= 0 || k >= kSensorKindCount || !m_sample)
            return {};
        const Sample sample = m_sample(kind);
        const qint64 now = m_clock.SteadyMs();
        Seen& seen = m_seen[k];
        if (!seen.known) {
            // The first look cannot tell when the value came: stale until the next one.
            seen.changedMs = now - m_staleAfterMs - 1;
        } else if (sample.count != seen.count) {
            seen.changedMs = now;
        }
        seen.known = true;
        seen.count = sample.count;
        return {sample.value, sample.count > 0 && now - seen.changedMs <= m_staleAfterMs};
    }

private:
    struct Seen {
        bool known = false;
        quint32 count = 0;
        qint64 changedMs = 0;
    };
    const IClock& m_clock;
    std::function<Sample(SensorKind)> m_sample;
    qint64 m_staleAfterMs;
    mutable Seen m_seen[kSensorKindCount];
};
