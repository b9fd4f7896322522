/*
 * Checks that a program can be started, runs it and collects its output until it ends. Run drives
 * the rest: CheckStartable looks beforehand for a reason to fail, QProcess delivers bytes,
 * CToolOutputLines cuts them into lines, and each line goes both to the window and to the short
 * tail kept in the result. The window's event loop keeps the output flowing, and the finished
 * signal closes the window.
 */
#include "gui/info/FlashTool.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// The tool's window: closes itself when the tool ends and refuses to be closed
// before, so that the port is not used while the tool still writes the flash.
class CToolWindow final : public QDialog {
public:
    explicit CToolWindow(QWidget* owner) : QDialog(owner) {
        setWindowTitle(QStringLiteral("Firmware update"));
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(
            new QLabel(QStringLiteral("Writing the firmware. Do not unplug the board."), this));
        m_progress = new QProgressBar(this);
        m_progress->setRange(0, 100);
        m_progress->setValue(0);
        layout->addWidget(m_progress);
        m_output = new QPlainTextEdit(this);
        m_output->setReadOnly(true);
        m_output->setMaximumBlockCount(2000);
        m_output->setMinimumSize(520, 260);
        layout->addWidget(m_output);
    }

    void ShowLine(const QString& line) {
        m_output->appendPlainText(line);
        const int percent = ProgressPercent(line);
        // A line without a percentage gives -1 and leaves the bar where it was.
        if (percent >= 0)
            m_progress->setValue(percent);
    }
    void Finish() {
        m_running = false;
        accept();
    }

    // Escape ends up here rather than in closeEvent, so both have to check m_running.
    void reject() override {
        if (!m_running)
            QDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (m_running)
            event->ignore();
        else
            QDialog::closeEvent(event);
    }

private:
    QProgressBar* m_progress = nullptr;
    QPlainTextEdit* m_output = nullptr;
    bool m_running = true;
};

}  // namespace

QStringList CToolOutputLines::Feed(const QByteArray& bytes) {
    // Joins the bytes to the unfinished line of the last call: 10%, CR, 20 returns "10%" and keeps
    // "20" for the next one. Text is decoded only for whole lines, so a multi-byte character split
    // between two reads stays intact.
    m_pending += bytes;
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < m_pending.size(); ++i) {
        const char c = m_pending.at(i);
        if (c != '\r' && c != '\n')
            continue;
        // Skips the empty piece between the CR and LF of a CRLF pair, as well as blank lines.
        if (i > start)
            lines << QString::fromLocal8Bit(m_pending.mid(start, i - start));
        start = i + 1;
    }
    m_pending.remove(0, start);
    return lines;
}

QString CToolOutputLines::Flush() {
    const QString rest = QString::fromLocal8Bit(m_pending);
    m_pending.clear();
    return rest;
}

StartFailure CheckStartable(const QString& program, const QString& workingDirectory) {
    StartFailure failure;
#ifdef Q_OS_UNIX
    // A name with a folder part is taken from the working folder, as the
    // started process would.
    const QString path = QDir::isAbsolutePath(program) || workingDirectory.isEmpty()
                             ? program
                             : QDir(workingDirectory).filePath(program);
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::stat(native.constData(), &status) != 0) {
        failure.code = errno;
    } else if (S_ISDIR(status.st_mode)) {
        failure.code = EACCES;  // what starting a folder fails with
    } else if (::access(native.constData(), X_OK) != 0) {
        failure.code = errno;
    }
    if (failure.code != 0)
        failure.text = QString::fromLocal8Bit(std::strerror(failure.code));
#else
    // Outside Unix nothing is checked and the code stays 0, so the start itself has to show the
    // failure.
    Q_UNUSED(program);
    Q_UNUSED(workingDirectory);
#endif
    return failure;
}

StartFailure StartFailureFromText(const QString& runnerText) {
    StartFailure failure;
    // Stays -1 with the full text when no system message matches; being non-zero, it still counts
    // as a failure in Run.
    failure.code = -1;
    failure.text = runnerText;
#ifdef Q_OS_UNIX
    // The runner writes "<call>: <system text>".
    const qsizetype colon = runnerText.lastIndexOf(QStringLiteral(": "));
    const QString text = colon >= 0 ? runnerText.mid(colon + 2) : runnerText;
    for (int code = 1; code < 256; ++code) {
        if (text == QString::fromLocal8Bit(std::strerror(code))) {
            failure.code = code;
            failure.text = text;
            break;
        }
    }
#endif
    return failure;
}

int ProgressPercent(const QString& line) {
    // The look-behind stops a match from starting inside a number: 42.5% gives 42 and not 5, and
    // 1234% gives nothing.
    static const QRegularExpression kPercent(
        QStringLiteral(R"((?<![\d.])(\d{1,3})(?:\.\d+)?\s*%)"));
    int percent = -1;
    auto matches = kPercent.globalMatch(line);
    while (matches.hasNext()) {
        const int value = matches.next().captured(1).toInt();
        // Later matches overwrite earlier ones, so a line with 10% and 20% yields 20; values over
        // 100 are passed over.
        if (value <= 100)
            percent = value;
    }
    return percent;
}

FlashToolResult CProcessFlashTool::Run(const QString& program, const QStringList& arguments,
                                       const QString& workingDirectory, QWidget* owner) {
    FlashToolResult result;
    CToolWindow window(owner);
    CToolOutputLines splitter;

    auto keep = [&](const QString& line) {
        window.ShowLine(line);
        result.lastLines << line;
        if (result.lastLines.size() > kToolTailLines)
            result.lastLines.removeFirst();
    };

    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Plain text without colour codes, and output as it happens rather than
    // when a pipe buffer fills.
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    environment.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);

    bool finished = false;
    QObject::connect(&process, &QProcess::readyRead, &window, [&] {
        for (const QString& line : splitter.Feed(process.readAll()))
            keep(line);
    });
    QObject::connect(&process, &QProcess::finished, &window, [&] {
        finished = true;
        window.Finish();
    });

    StartFailure failure = CheckStartable(program, workingDirectory);
    if (failure.code == 0) {
        process.start();
        // Waits without a time limit, so a false return means that the start failed, not that time
        // ran out.
        if (!process.waitForStarted(-1)) {
#ifdef Q_OS_WIN
            // The failed CreateProcess call was the last one in this thread.
            failure.code = static_cast<int>(::GetLastError());
            failure.text = process.errorString();
#else
            failure = StartFailureFromText(process.errorString());
#endif
        }
    }
    // Returns with started still false, so Succeeded is false although exitCode is 0.
    if (failure.code != 0) {
        result.startError = failure.code;
        result.errorText = failure.text;
        return result;
    }
    result.started = true;

    // The tool may already have ended while waitForStarted ran; Finish has then been called, and a
    // window opened now would have nothing left to close it.
    if (!finished)
        window.exec();
    // The exit status and code read below have a meaning only once the process has ended.
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(-1);

    // Output not yet taken by readyRead may still be in the buffer; it must pass through Feed
    // before Flush, since it may complete the pending line.
    for (const QString& line : splitter.Feed(process.readAll()))
        keep(line);
    const QString rest = splitter.Flush();
    if (!rest.isEmpty())
        keep(rest);

    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    return result;
}
