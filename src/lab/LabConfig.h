#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "lab/LabService.h"

struct LabSettings;

// The checks of how a node joins, before anything is loaded or sent: the
// broker's URL (plain MQTT only to this computer, since user names and
// passwords would cross the network readable), the node's and the users'
// names (topic levels), the password file (the user's own, readable by
// nobody else). Every refusal says what to do. QtCore only.
class LabConfig {
public:
    static constexpr int kMinKeepAliveSeconds = 5;  // the client library's floor
    static constexpr int kMaxKeepAliveSeconds = 3600;
    static constexpr int kMaxNameLength = 64;
    static constexpr qint64 kMaxPasswordBytes = 1024;

    // Fills host, port and tls from "mqtts://host[:port]" (8883) or
    // "mqtt://host[:port]" (1883, loopback hosts only).
    static bool ParseBroker(const QString& url, LabOptions& options, QString* error);
    static bool IsLoopback(const QString& host);
    // Why a name cannot be a node's or a user's name (a topic level and,
    // for a node, the broker's user name in its ACL); empty when it can.
    static QString NameProblem(const QString& name, const QString& what);
    // The first line of a file that only its owner, the user running the
    // program, can read.
    static bool ReadPasswordFile(const QString& path, QByteArray* password, QString* error);
    // "alice, bob" -> {"alice", "bob"}; false for a name that cannot be one.
    static bool ParseOperators(const QString& text, QStringList* operators, QString* error);
    // The host name, cut to what a node name may hold.
    static QString DefaultNode();

    // Everything above, in order: the options to start with, or the first problem.
    static bool Make(const LabSettings& settings, LabOptions* options, QString* error);
};
