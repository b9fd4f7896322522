#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// What a session record holds besides its samples: the header written when
// the session begins, and the kinds of events kept beside the values.

struct SessionHeader {
    QString programVersion;
    QString firmwareDate;                   // as the board reports it, e.g. "20230317"
    QStringList drivers;                    // installed pump drivers, in the board's order
    QStringList sensorSlots;                // quantity key per sensor slot ("none" when empty)
    QList<QPair<QString, QString>> limits;  // name -> value with unit, as the gate holds them
    QString protocolName;                   // empty when no protocol runs
    QString protocolChecksum;
    // The board recorded: the name the user gave it ("left rig") when the
    // session began, and what tells it from others (its USB serial number or
    // device path). Files from before several boards lack both.
    QString boardName;
    QString boardIdentity;
};

enum class SessionEventKind : quint8 {
    Command,  // a command and the gate's verdict
    Alarm,
    Acknowledge,  // an alarm acknowledged
    ProtocolStep,
    ProtocolNote,
    Connect,
    Loss,  // the connection to the board was lost
    UserNote,
    Recorder,    // the recorder's own remarks (values dropped, say)
    Disconnect,  // the user or the program ended the connection
    Rename,      // the board got another name during the session
};
constexpr int kSessionEventKindCount = 11;

// Stable names as stored in the file.
inline QString SessionEventKindName(SessionEventKind kind) {
    static const char* const kNames[kSessionEventKindCount] = {
        "command", "alarm", "ack",      "protocolStep", "protocolNote", "connect",
        "loss",    "note",  "recorder", "disconnect",   "rename"};
    const int k = static_cast<int>(kind);
    return k >= 0 && k < kSessionEventKindCount ? QString::fromLatin1(kNames[k]) : QString();
}

// The text of a session's connect event. A file from before the header named
// its board knows the board only by the port in it, read back by PortOfConnectEvent.
inline QString ConnectEventText(const QString& port, int firmwareDate) {
    return QStringLiteral("connected to %1, firmware %2").arg(port).arg(firmwareDate);
}

// The port of a connect event's text; empty for any other text.
inline QString PortOfConnectEvent(const QString& text) {
    static const QString kBefore = QStringLiteral("connected to ");
    static const QString kAfter = QStringLiteral(", firmware ");
    if (!text.startsWith(kBefore))
        return {};
    const qsizetype end = text.lastIndexOf(kAfter);
    return end < kBefore.size() ? QString() : text.mid(kBefore.size(), end - kBefore.size());
}

// Samples of a quantity's setpoint (the regulation target, say) are stored under
// this prefix and the key of the quantity they steer, so a plot can draw them together.
inline constexpr char kSetpointKeyPrefix[] = "setpoint:";

// UTC time as stored: ISO 8601 with milliseconds and a Z, e.g. 2026-12-16T03:20:15.123Z.
// Of fixed width, so the text sorts as the time does.
QString FormatUtcIso(qint64 msSinceEpoch);
