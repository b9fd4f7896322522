#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "protocol/ProtocolRunner.h"

// What `--run` prints while a protocol runs. On a terminal: each step as it
// starts and, while a wait until waits, one line updated in place with the
// awaited value and the time left. Into a file or a pipe: only the start and
// the end, or with --steps each step on its own line, nothing updated in place.
// Quiet: only the start and the end, wherever the output goes.
class RunProgress {
public:
    enum class Mode { Terminal, Lines, Quiet };

    // write gets everything for standard output, already encoded.
    RunProgress(Mode mode, std::function<void(const QByteArray&)> write);

    static Mode ModeFor(bool quiet, bool terminal, bool steps);
    Mode GetMode() const { return m_mode; }

    void Started(const Protocol& protocol);
    void StepStarted(const std::vector<ProtocolStep>& steps, const StepPath& path, qint64 actualMs);
    // Called every few hundred milliseconds; empty when no wait until waits.
    void Waiting(const std::optional<ProtocolRunner::Waiting>& waiting);
    // Before any other line goes to the terminal: the updated line is cleared.
    void ClearLine();
    // A line for standard output in every mode (the end).
    void Line(const QString& text);
    // A line the quiet mode leaves out (the connection).
    void Detail(const QString& text);

private:
    Mode m_mode;
    std::function<void(const QByteArray&)> m_write;
    bool m_lineOpen = false;
};
