#include "gui/pages/DataLoggingPage.h"

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStandardPaths>

#include <charconv>
#include <climits>
#include <cstdio>

#include "gui/pages/DataLoggingPageIds.h"
#include "gui/widgets/UserPrompts.h"
#include "gui/widgets/ValueEntry.h"

Q_LOGGING_CATEGORY(lcDataLog, "pulsaverde.datalog")

namespace {

const QString kLogSuffix = QStringLiteral(".txt");

// The sampling field read as an unsigned whole number; 0 when it is empty,
// not a number or too large for a positive 32-bit int.
int ReadSamplingSeconds(const QString& text) {
    const QByteArray digits = text.trimmed().toLatin1();
    if (digits.isEmpty())
        return 0;
    unsigned long long value = 0;
    const char* end = digits.constData() + digits.size();
    const auto result = std::from_chars(digits.constData(), end, value);
    if (result.ec != std::errc() || result.ptr != end || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

// The only report the page gives on standard output; kept for scripts that
// watch it.
void PrintError(bool extraLineEnd) {
    std::fputs(extraLineEnd ? "ERROR!\n\n" : "ERROR!\n", stdout);
    std::fflush(stdout);
}

// The substitute fonts run wider than the template's; a label may grow into
// the free space before its field rather than clip its text.
void FitLabel(QLabel* label) {
    label->resize(qMax(label->width(), label->sizeHint().width()), label->height());
}

QString ShownName(const QString& fileName) {
    return QDir::toNativeSeparators(QFileInfo(fileName).absoluteFilePath());
}

}  // namespace

CDataLoggingPage::CDataLoggingPage(DataLogger& log, QWidget* parent)
    : CPageBase(QFont(QStringLiteral("MS Shell Dlg"), 8), parent), m_log(log) {
    connect(&m_sampleTimer, &QTimer::timeout, this, [this] { OnTimer(kSampleTimer); });
}

void CDataLoggingPage::InitDialog() {
    using namespace DataLoggingPageIds;
    m_template.Place(new QGroupBox(tr("Data Logging"), this), 0, 7, 8, 266, 51);
    FitLabel(m_template.Place(new QLabel(tr("File name"), this), 0, 13, 20, 31, 8));
    auto* fileName = m_template.Place(new QLineEdit(this), kFileName, 76, 17, 168, 14);
    fileName->setToolTip(tr("A bare name goes to your documents folder; \".txt\" is added"));
    auto* choose = m_template.Place(new QPushButton(tr("..."), this), kChooseFile, 246, 17, 16, 14);
    choose->setToolTip(tr("Choose the log file's folder and name"));
    connect(choose, &QPushButton::clicked, this, &CDataLoggingPage::OnChooseFile);
    FitLabel(m_template.Place(new QLabel(tr("Sampling Time [s]"), this), 0, 13, 38, 56, 8));
    auto* sampling = m_template.Place(new QLineEdit(this), kSamplingTime, 76, 35, 40, 14);
    auto* start =
        m_template.Place(new QPushButton(tr("Start Logging"), this), kStart, 149, 35, 50, 14);
    auto* stop = m_template.Place(new QPushButton(tr("Stop"), this), kStop, 212, 35, 50, 14);

    sampling->setAlignment(Qt::AlignCenter);
    m_samplingEntry = new CValueEntry(sampling, QStringLiteral("s"));
    m_samplingEntry->SetRange(1, kMaxSamplingSeconds, QStringLiteral("the sampling range"));
    stop->setEnabled(false);
    connect(start, &QPushButton::clicked, this, &CDataLoggingPage::OnStartLogging);
    connect(stop, &QPushButton::clicked, this, &CDataLoggingPage::OnStopLogging);

    fileName->setText(QStringLiteral("DataLogging"));
    m_samplingEntry->Show(1);
    // Runs for the page's whole life; Start only changes its period.
    m_sampleTimer.start(1000);
}

void CDataLoggingPage::OnTimer(int timerId) {
    if (timerId == kSampleTimer)
        WriteSample();
}

void CDataLoggingPage::SetButtonsLogging(bool logging) {
    using namespace DataLoggingPageIds;
    if (auto* start = Item<QPushButton>(kStart))
        start->setEnabled(!logging);
    if (auto* stop = Item<QPushButton>(kStop))
        stop->setEnabled(logging);
}

void CDataLoggingPage::OnStartLogging() {
    using namespace DataLoggingPageIds;
    SetButtonsLogging(true);
    const std::time_t startTime = static_cast<std::time_t>(m_clock->Utc().toSecsSinceEpoch());
    auto* fileName = Item<QLineEdit>(kFileName);
    auto* sampling = Item<QLineEdit>(kSamplingTime);
    m_baseName = fileName ? fileName->text() : QString();
    if (m_samplingEntry != nullptr)
        m_samplingEntry->Commit();  // Start by a key leaves the box's edit pending

    m_samplingSeconds = ReadSamplingSeconds(sampling ? sampling->text() : QString());
    if (m_samplingSeconds <= 0) {
        PrintError(true);
        m_samplingSeconds = 1;
        // Show the period actually used rather than what was typed.
        m_samplingEntry->Show(1);
    } else if (m_samplingSeconds > kMaxSamplingSeconds) {
        m_samplingSeconds = kMaxSamplingSeconds;
        m_samplingEntry->Show(m_samplingSeconds);
    }
    m_sampleTimer.start(m_samplingSeconds * 1000);

    const QString base = ResolveBaseName(m_baseName);
    // The documents folder of a fresh account may not be there yet; a folder
    // the user typed is theirs to make.
    if (base != m_baseName)
        QDir().mkpath(QFileInfo(base).absolutePath());
    const DataLogger::Result result =
        m_log.Start(base + kLogSuffix, startTime, m_samplingSeconds, slotKind);
    if (result == DataLogger::Result::OpenFailed) {
        StopWithError(tr("The log file \"%1\" cannot be opened: %2.\nLogging has not started.")
                          .arg(ShownName(m_log.FileName()), m_log.ErrorString()));
        return;
    }
    AnnounceFile();
    if (result != DataLogger::Result::Ok) {
        StopWithError(tr("Writing to the log file \"%1\" failed: %2.\nLogging has stopped.")
                          .arg(ShownName(m_log.FileName()), m_log.ErrorString()));
    }
}

void CDataLoggingPage::WriteSample() {
    if (!m_log.IsOpen())
        return;
    const QString before = m_log.FileName();
    const DataLogger::Result result = m_log.WriteRow(slotKind, slotValue);
    if (result == DataLogger::Result::NextFileFailed) {
        StopWithError(tr("The log file \"%1\" cannot be opened: %2.\n"
                         "Logging has stopped after row %3.")
                          .arg(ShownName(m_log.FileName()), m_log.ErrorString(),
                               QString::number(m_log.Rows())));
        return;
    }
    if (m_log.FileName() != before)
        AnnounceFile();
    if (result != DataLogger::Result::Ok) {
        StopWithError(tr("Writing to the log file \"%1\" failed: %2.\nLogging has stopped.")
                          .arg(ShownName(m_log.FileName()), m_log.ErrorString()));
    }
}

void CDataLoggingPage::OnStopLogging() {
    SetButtonsLogging(false);
    m_log.Stop();
    emit logFileChanged(QString());
}

QString CDataLoggingPage::ResolveBaseName(const QString& typed) {
    if (QDir::isAbsolutePath(typed) || typed.contains(u'/') || typed.contains(QDir::separator()))
        return typed;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        return typed;  // no home to put it in: the working folder, as before
    return documents + u'/' + typed;
}

void CDataLoggingPage::OnChooseFile() {
    auto* fileName = Item<QLineEdit>(DataLoggingPageIds::kFileName);
    if (fileName == nullptr)
        return;
    const QString suggested = ResolveBaseName(fileName->text()) + kLogSuffix;
    QString chosen = Prompts().PickSaveFile(this, tr("Data log file"), suggested,
                                            tr("Data logs (*.txt);;All files (*)"));
    if (chosen.isEmpty())
        return;
    // The page adds the suffix itself (and numbers the files that follow).
    if (chosen.endsWith(kLogSuffix, Qt::CaseInsensitive))
        chosen.chop(kLogSuffix.size());
    fileName->setText(QDir::toNativeSeparators(chosen));
}

void CDataLoggingPage::AnnounceFile() {
    qCInfo(lcDataLog) << "logging to" << m_log.FileName();
    emit logFileChanged(QFileInfo(m_log.FileName()).absoluteFilePath());
}

void CDataLoggingPage::StopWithError(const QString& text) {
    // Back to idle before the box opens: the timer keeps firing while it is
    // shown and must find no file to write to.
    m_log.Stop();
    SetButtonsLogging(false);
    PrintError(false);
    qCWarning(lcDataLog).noquote() << text;
    emit logFileChanged(QString());
    Prompts().MessageBox(this, text, tr("Error"), QMessageBox::Critical, QMessageBox::Ok);
}
