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
};
constexpr int kSessionEventKindCount = 10;

// Stable names as stored in the file.
inline QString SessionEventKindName(SessionEventKind kind) {
    static const char* const kNames[kSessionEventKindCount] = {
        "command", "alarm", "ack",  "protocolStep", "protocolNote",
        "connect", "loss",  "note", "recorder",     "disconnect"};
    const int k = static_cast<int>(kind);
    return k >= 0 && k < kSessionEventKindCount ? QString::fromLatin1(kNames[k]) : QString();
}

// Samples of a quantity's setpoint (the regulation target, say) are stored under
// this prefix and the key of the quantity they steer, so a plot can draw them together.
inline constexpr char kSetpointKeyPrefix[] = "setpoint:";

// UTC time as stored: ISO 8601 with milliseconds and a Z, e.g. 2026-12-16T03:20:15.123Z.
// Of fixed width, so the text sorts as the time does.
QString FormatUtcIso(qint64 msSinceEpoch);
