#pragma once

#include <QStringList>

#include "settings/IClock.h"
#include "settings/SteadyClock.h"

// The system's port names for the interface. Listing them walks the
// system's devices (milliseconds), so scripts that poll get the list of at
// most a second ago, and a name not in it is looked for again only when the
// list is older than a tenth of that.
class ApiPortList {
public:
    static constexpr qint64 kMaxAgeNs = 1'000'000'000;
    static constexpr qint64 kRecheckNs = 100'000'000;

    // The clock must outlive the list; nullptr: the steady clock.
    void SetClock(const IClock* clock) { m_clock = clock ? clock : &m_steadyClock; }

    QStringList Names() const { return Listed(kMaxAgeNs); }
    // Whether the port is there, a board plugged in just now included.
    bool Contains(const QString& port) const;

private:
    QStringList Listed(qint64 maxAgeNs) const;

    SteadyClock m_steadyClock;
    const IClock* m_clock = &m_steadyClock;
    mutable QStringList m_names;
    mutable qint64 m_listedAtNs = 0;
    mutable bool m_listed = false;
};
