#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

class IClock;
class LabBacklogReader;

// What a board's feed sends through: the node and its one link to the
// broker; tests put their own in.
class ILabOutlet {
public:
    virtual ~ILabOutlet() = default;

    // pulsaverde/v1/<node>/<board>/<leaf>
    virtual QByteArray Topic(const QString& board, const QString& leaf) const = 0;
    // Hands a message (QoS 1) to the link; acked is called once the broker
    // has it. False when the link did not take it.
    virtual bool Send(const QByteArray& topic, const QByteArray& payload, bool retain,
                      std::function<void()> acked = {}) = 0;
    // Made on first use.
    virtual LabBacklogReader& Backlog() = 0;
    virtual const IClock& Clock() const = 0;
};
