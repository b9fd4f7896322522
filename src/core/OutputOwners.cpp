/*
 * Keeps one owner per output in an array indexed by the Output value, with Manual standing for
 * free. An output passes from one sender to another only by way of Manual, so the holder has to
 * release it first. The array is written before ownerChanged is emitted, so a slot that asks
 * OwnerOf gets the new owner.
 */
#include "core/OutputOwners.h"

OutputOwners::OutputOwners(QObject* parent) : QObject(parent) {
    m_owner.fill(CommandSource::Manual);
}

bool OutputOwners::Take(Output output, CommandSource owner) {
    const int i = static_cast<int>(output);
    if (i < 0 || i >= kOutputCount)
        return false;
    // Taking an output again succeeds without a second signal.
    if (m_owner[i] == owner)
        return true;
    if (m_owner[i] != CommandSource::Manual)
        return false;
    m_owner[i] = owner;
    emit ownerChanged(output, owner);
    return true;
}

void OutputOwners::Release(Output output, CommandSource owner) {
    const int i = static_cast<int>(output);
    if (i < 0 || i >= kOutputCount || m_owner[i] != owner || owner == CommandSource::Manual)
        return;
    m_owner[i] = CommandSource::Manual;
    emit ownerChanged(output, CommandSource::Manual);
}

void OutputOwners::ReleaseAll() {
    for (int i = 0; i < kOutputCount; ++i) {
        // Passes the holder itself, so Release's owner check lets it through and each held output
        // gets its signal.
        if (m_owner[i] != CommandSource::Manual)
            Release(static_cast<Output>(i), m_owner[i]);
    }
}

CommandSource OutputOwners::OwnerOf(Output output) const {
    const int i = static_cast<int>(output);
    return i >= 0 && i < kOutputCount ? m_owner[i] : CommandSource::Manual;
}

QString SourceName(CommandSource source) {
    static const char* const kNames[kCommandSourceCount] = {
        "manual", "timer", "regulation", "protocol", "api", "safety", "calibration", "flow loop"};
    const int i = static_cast<int>(source);
    return i >= 0 && i < kCommandSourceCount ? QString::fromLatin1(kNames[i]) : QString();
}

QString OutputName(Output output) {
    const int i = static_cast<int>(output);
    // Index 0 reads CH1, index 5 reads CH6.
    if (i >= 0 && i < 6)
        return QStringLiteral("CH%1").arg(i + 1);
    if (output == Output::Valve1 || output == Output::Valve2)
        return QStringLiteral("valve %1").arg(i - 5);
    return QStringLiteral("regulation");
}
