#pragma once

#include <QByteArray>
#include <initializer_list>

// What the wire tests expect and answer over a CPtyPeer.

// The bytes the link writes for these commands, each with its CR LF and zero byte.
inline QByteArray Wire(std::initializer_list<const char*> commands) {
    QByteArray bytes;
    for (const char* c : commands)
        bytes += QByteArray(c) + "\r\n" + QByteArray(1, '\0');
    return bytes;
}

// A well-behaved board: identifies itself, reports drivers 4, A and T and
// acknowledges stream switching and regulation selection.
inline QByteArray WellBehavedBoard(const QByteArray& command) {
    if (command == "V")
        return "Pulsaverde v1.20230317\r\n";
    if (command.isEmpty())
        return "Driver: 4AT\r\n";
    if (command.startsWith("D") || command.startsWith("RS"))
        return "OK\r\n";
    return {};
}
