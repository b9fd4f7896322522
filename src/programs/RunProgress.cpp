/*
 * Turns the progress of a protocol run into text and passes it as UTF-8 bytes to the write
 * callback. Waiting rewrites one line in place, and m_lineOpen remembers that it is on screen.
 * Line erases it before printing, so finished lines don't run into it; Detail adds the mode test
 * and then goes through Line.
 */
#include "programs/RunProgress.h"

RunProgress::RunProgress(Mode mode, std::function<void(const QByteArray&)> write)
    : m_mode(mode), m_write(std::move(write)) {}

RunProgress::Mode RunProgress::ModeFor(bool quiet, bool terminal, bool steps) {
    // Quiet wins over everything, and a terminal wins over steps, which therefore matters only for
    // a file or pipe.
    if (quiet)
        return Mode::Quiet;
    if (terminal)
        return Mode::Terminal;
    return steps ? Mode::Lines : Mode::Quiet;
}

void RunProgress::Started(const Protocol& protocol) {
    bool exact = true;
    // exact must start as true, because the planning only ever clears it.
    const qint64 planned = PlannedDurationMs(protocol.steps, &exact);
    const QString name = protocol.name.isEmpty() ? QStringLiteral("protocol")
                                                 : QStringLiteral("\"%1\"").arg(protocol.name);
    Line(QStringLiteral("Started %1: %2 steps, planned %3%4")
             .arg(name)
             .arg(protocol.steps.size())
             .arg(exact ? QString() : QStringLiteral("up to "), FormatSeconds(planned)));
}

void RunProgress::StepStarted(const std::vector<ProtocolStep>& steps, const StepPath& path,
                              qint64 actualMs) {
    // A path that leads nowhere gives nullptr; the line then carries an empty summary.
    const ProtocolStep* step = StepAt(steps, path);
    Detail(QStringLiteral("[%1 s] %2: %3")
               .arg(double(actualMs) / 1000.0, 9, 'f', 3)
               .arg(DescribePath(steps, path), step ? SummarizeStep(*step) : QString()));
}

void RunProgress::Waiting(const std::optional<ProtocolRunner::Waiting>& waiting) {
    if (m_mode != Mode::Terminal)
        return;
    if (!waiting) {
        ClearLine();
        return;
    }
    // Back to the start of the line, the new text, the rest of the old one erased.
    m_write("\r  " + ProtocolRunner::DescribeWait(*waiting).toUtf8() + "\033[K");
    m_lineOpen = true;
}

void RunProgress::ClearLine() {
    if (!m_lineOpen)
        return;
    m_write("\r\033[K");
    m_lineOpen = false;
}

void RunProgress::Line(const QString& text) {
    ClearLine();
    m_write(text.toUtf8() + '\n');
}

void RunProgress::Detail(const QString& text) {
    if (m_mode != Mode::Quiet)
        Line(text);
}
