#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

class BoardRack;

// How a node joins the lab network, checked (LabConfig) before the module is
// loaded: a broker URL with a loopback host when it is plain, a readable
// password file of the user's own, a node name fit for a topic.
struct LabOptions {
    QString host;
    quint16 port = 8883;
    bool tls = true;
    QString node;    // the topic level under pulsaverde/v1/ and the client id
    QString caFile;  // empty: the system's certificate authorities
    QString certFile;
    QString keyFile;
    QString user;
    QByteArray password;    // read from the password file, never kept in the settings
    QStringList operators;  // broker users who may send requests; empty: remote control off
    int keepAliveSeconds = 30;

    QString BrokerText() const;  // "mqtts://host:8883", for messages
};

// What the Lab view shows of the node.
struct LabStatus {
    enum class Link { Joining, Up, Down };
    Link link = Link::Joining;
    QString broker;  // "mqtts://host:8883"
    QString node;
    QString problem;    // why the link is down (or what the broker refused), empty when well
    QDateTime upSince;  // UTC, while up
    bool remoteControl = false;  // operators were given
    bool remoteRefused = false;  // the window's switch refuses every remote request
    QStringList operators;
    int backlogSpans = 0;  // spans of the record still to send as backlog
    quint64 messagesSent = 0;
    quint64 requestsRefused = 0;
    quint64 messagesDropped = 0;  // delivered faster than the node takes them (a flood)

    struct Request {
        QDateTime time;  // UTC
        QString user;
        QString board;
        QString method;
        QString outcome;  // "done", or why it was refused
    };
    QList<Request> lastRequests;  // newest first, a few
};

// The lab network as the program sees it before the module is loaded: QtCore
// only, so a program that never joins loads no MQTT library. The module
// (pulsaverde-lab) makes the real one; LabSwitch finds it.
class ILabService {
public:
    virtual ~ILabService() = default;  // says "offline" on the way out, if the broker is there

    // Starts joining the broker; returns at once. The node keeps trying with
    // a growing pause (at most 30 s) for as long as it runs. False, with the
    // reason, only for options the link cannot use (an unreadable CA file).
    virtual bool Start(const LabOptions& options, QString* error) = 0;
    virtual LabStatus Status() const = 0;
    // The window's switch: every remote request refused at once (All off
    // from an operator excepted).
    virtual void SetRemoteRefused(bool refused) = 0;
    // Called on the program's thread whenever the status changed.
    virtual void SetStatusListener(std::function<void()> listener) = 0;
};

// The module's one entry: the node over the program's boards.
using LabServiceFactory = ILabService* (*)(BoardRack& rack);
inline constexpr char kLabServiceFactory[] = "pv_create_lab_service";

inline QString LabOptions::BrokerText() const {
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"), host)
        .arg(port);
}
