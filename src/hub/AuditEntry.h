#pragma once

#include <QString>

// One change someone made through the hub, or tried to: who, from where, what, how it went.
struct AuditEntry {
    qint64 tMs = 0;
    QString actor;    // the user, or "-" before a login
    QString peer;     // the client's address
    QString action;   // "login", "allOff", "acknowledgeAlarm", "addUser", ...
    QString target;   // "node/board", a user name, ...
    QString outcome;  // "ok", "refused", "failed", ...
    QString detail;
};
