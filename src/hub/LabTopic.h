#pragma once

#include <QString>
#include <QStringView>

// One topic of the lab network, taken apart: pulsaverde/v1/<node>/status,
// pulsaverde/v1/<node>/<board>/<what> and pulsaverde/v1/<node>/<board>/cmd/<user>.
// Names are single topic levels the hub can also use in a URL and a file.
struct LabTopic {
    enum class Kind { Invalid, Status, State, Values, Events, Backlog, Command, Other };

    Kind kind = Kind::Invalid;
    QString node;
    QString board;  // empty for the node's status
    QString user;   // the sender of a command topic

    static constexpr const char* kRoot = "pulsaverde/v1/";

    static LabTopic Parse(QStringView topic);
    // A node, board or user name: 1..64 of letters, digits, '-', '_', '.', not "." or "..".
    static bool IsName(QStringView name);
    static QString CommandTopic(const QString& node, const QString& board, const QString& user);
};
