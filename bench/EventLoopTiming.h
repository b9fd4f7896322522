#pragma once

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <vector>

// What the benches that time the program's answers share: the steady clock
// the link stamps values with, the event loop run until something holds, and
// a percentile of the times measured.
namespace EventLoopTiming {

inline qint64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs the event loop until the condition holds or the time is up.
template <typename Condition>
bool RunUntil(Condition done, int timeoutMs) {
    const qint64 end = SteadyNs() + qint64(timeoutMs) * 1000000;
    while (!done()) {
        if (SteadyNs() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

}  // namespace EventLoopTiming
