#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "protocol/Protocol.h"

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

// One step's fields as JSON members without "step" and "steps", for editing a
// step in place: "\"channel\": \"CH1\", \"on\": true".
QString StepFieldsText(const ProtocolStep& step);
// Reads such text back into step (of the given type) under the file's rules;
// a repeat keeps its steps. False with the reason in error; step unchanged then.
bool ParseStepFields(ProtocolStep::Type type, const QString& text, ProtocolStep& step,
                     QString* error);

}  // namespace ProtocolFile
