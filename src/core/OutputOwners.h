#pragma once

#include <QObject>
#include <array>

#include "board/BoardCommand.h"

// Who drives each output. Manual means nobody took it: the user's controls
// act on it. A Timer schedule owns only the switching of its channel (the
// user may still set its values); every other owner owns the output whole.
class OutputOwners : public QObject {
    Q_OBJECT
public:
    explicit OutputOwners(QObject* parent = nullptr);

    // Fails when another sender holds the output.
    bool Take(Output output, CommandSource owner);
    // Only the holder gives it back; a release by anyone else changes nothing.
    void Release(Output output, CommandSource owner);
    // Every output back to Manual (the board is gone, say).
    void ReleaseAll();
    CommandSource OwnerOf(Output output) const;

    static Output ChannelOutput(int channel) { return static_cast<Output>(channel); }

signals:
    void ownerChanged(Output output, CommandSource owner);

private:
    std::array<CommandSource, kOutputCount> m_owner;
};

QString SourceName(CommandSource source);
QString OutputName(Output output);
