#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "Protocol.h"

// The protocol file: JSON with a format name and version (docs/protocol-format.md).
// Loading is all or nothing: any error leaves no protocol, and the message
// names the step and what to change.
namespace ProtocolFile {

constexpr int kFormatVersion = 1;
inline constexpr char kFormatName[] = "pulsaverde-protocol";

struct LoadResult {
    std::optional<Protocol> protocol;  // set only when the whole file was read
    QString error;                     // for the user, when protocol is empty
};

LoadResult Parse(const QByteArray& json);
LoadResult Load(const QString& path);

QByteArray Serialize(const Protocol& protocol);
// Writes the whole file or nothing (the old file stays on failure).
bool Save(const Protocol& protocol, const QString& path, QString* error = nullptr);

}  // namespace ProtocolFile
