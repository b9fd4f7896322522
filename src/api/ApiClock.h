#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>

// Where the interface gets the time: notification stamps and the request rate
// limit. Tests inject their own.
struct ApiClock {
    std::function<QDateTime()> utc = [] { return QDateTime::currentDateTimeUtc(); };
    // Seconds of the system's monotonic clock, the same for every client on this machine.
    std::function<double()> monotonic = [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
};
