/*
 * Answers from one cached listing, walked again once its age reaches the caller's limit.
 */
#include "api/ApiPortList.h"

#include "link/PortNames.h"

bool ApiPortList::Contains(const QString& port) const {
    // With a list 0.3 s old, only an unlisted name causes a new walk.
    return Listed(kMaxAgeNs).contains(port) || Listed(kRecheckNs).contains(port);
}

QStringList ApiPortList::Listed(qint64 maxAgeNs) const {
    const qint64 now = m_clock->SteadyNs();
    if (!m_listed || now - m_listedAtNs >= maxAgeNs) {
        m_names = AvailablePortNames();
        m_listedAtNs = now;
        m_listed = true;
    }
    return m_names;
}
