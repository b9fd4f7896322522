#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QWidget;

// How one run of the flashing tool ended.
struct FlashToolResult {
    bool started = false;
    int startError = 0;  // the system's error code when the tool could not be started
    QString errorText;   // the system's text for that code
    bool crashed = false;
    int exitCode = 0;
    QStringList lastLines;  // the end of the tool's output, for the user
    bool Succeeded() const { return started && !crashed && exitCode == 0; }
};

// Runs the flashing tool and waits for its end. Tests put a fake in its place.
class IFlashTool {
public:
    virtual ~IFlashTool() = default;
    virtual FlashToolResult Run(const QString& program, const QStringList& arguments,
                                const QString& workingDirectory, QWidget* owner) = 0;
};

// The real runner: starts the program (no shell) and shows its output and
// progress in a modal window until it ends.
class CProcessFlashTool final : public IFlashTool {
public:
    FlashToolResult Run(const QString& program, const QStringList& arguments,
                        const QString& workingDirectory, QWidget* owner) override;
};

// Why a program cannot be started, as the system says it: its error code and
// text. Looked at before starting, since the process runner reports only its
// own failure kind; on Unix the code is errno (ENOENT for a missing program,
// EACCES for a file without execute permission or a folder).
struct StartFailure {
    int code = 0;  // 0 when nothing stands in the way
    QString text;
};
StartFailure CheckStartable(const QString& program, const QString& workingDirectory);
// The system's code for a failure the runner reported only as text
// ("execve: Exec format error"); -1 when no code has that text.
StartFailure StartFailureFromText(const QString& runnerText);

// Cuts the tool's output into lines. A carriage return ends a line as a line
// feed does: progress lines are rewritten with CR alone.
class CToolOutputLines {
public:
    // Returns the lines completed by these bytes (empty lines dropped).
    QStringList Feed(const QByteArray& bytes);
    // Whatever is left without a line end.
    QString Flush();

private:
    QByteArray m_pending;
};

// The percentage a progress line shows ("Writing at 0x00010000... (42 %)",
// "... 42.5% ..."), rounded down; -1 when the line shows none.
int ProgressPercent(const QString& line);

// Keeps this many of the last output lines for an error message.
constexpr int kToolTailLines = 12;
