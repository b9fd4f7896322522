/*
 * Splits lab topics into levels and builds command topics. Parse checks the root, the node and the
 * board in that order, then picks the kind from the level count and the third level, returning
 * early with whatever was filled so far.
 */
#include "hub/LabTopic.h"

#include <QList>

bool LabTopic::IsName(QStringView name) {
    if (name.isEmpty() || name.size() > 64 || name == u"." || name == u"..") {
        return false;
    }
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

LabTopic LabTopic::Parse(QStringView topic) {
    LabTopic t;
    const QStringView root(u"pulsaverde/v1/");
    // A topic outside the root leaves kind at Invalid and the names empty, as does a bad node name
    // below.
    if (!topic.startsWith(root)) {
        return t;
    }
    const QList<QStringView> parts = topic.mid(root.size()).split(u'/');
    if (parts.isEmpty() || !IsName(parts[0])) {
        return t;
    }
    t.node = parts[0].toString();
    if (parts.size() == 2 && parts[1] == u"status") {
        t.kind = Kind::Status;
        return t;
    }
    // Other still carries the node, so a caller can tell who sent an unknown topic.
    if (parts.size() < 3 || !IsName(parts[1])) {
        t.kind = Kind::Other;
        return t;
    }
    t.board = parts[1].toString();
    const QStringView what = parts[2];
    if (parts.size() == 3) {
        if (what == u"state") {
            t.kind = Kind::State;
        } else if (what == u"values") {
            t.kind = Kind::Values;
        } else if (what == u"events") {
            t.kind = Kind::Events;
        } else if (what == u"backlog") {
            t.kind = Kind::Backlog;
        } else {
            t.kind = Kind::Other;
        }
        return t;
    }
    // "pulsaverde/v1/n1/b1/cmd/anna" leaves n1, b1, cmd and anna after the root: four parts, the
    // last one the user.
    if (parts.size() == 4 && what == u"cmd" && IsName(parts[3])) {
        t.kind = Kind::Command;
        t.user = parts[3].toString();
        return t;
    }
    t.kind = Kind::Other;
    return t;
}

// Joins the names unchecked; RemoteCommands::send runs IsName on all three first.
QString LabTopic::CommandTopic(const QString& node, const QString& board, const QString& user) {
    return QString::fromLatin1(kRoot) + node + u'/' + board + QStringLiteral("/cmd/") + user;
}
