#include "gui/info/InfoDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <cstdio>

#include "core/FirmwarePackage.h"
#include "core/Instrument.h"
#include "gui/info/FlashTool.h"
#include "gui/info/InfoDlgIds.h"
#include "gui/widgets/InputGuards.h"
#include "gui/widgets/UserPrompts.h"
#include "link/DeviceLink.h"
#include "link/PortNames.h"
#include "settings/ErrorLog.h"

using namespace InfoDlgIds;

namespace {

QFont InfoFont() {
    QFont font(QStringLiteral("MS Shell Dlg"));
    font.setPointSize(8);
    return font;
}

const char* const kWebsite = "https://www.tervane.example/";
const char* const kDatasheet = "https://www.tervane.example/docs/Pulsaverde2_Datasheet.pdf";

QLabel* MakeLink(const QString& url, const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setText(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), text.toHtmlEscaped()));
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setOpenExternalLinks(true);
    return label;
}

// The substitute fonts run wider than the template's: a text that would run
// into the control after it on its line grows to its text, and that control
// moves right as far as needed, keeping its own width where the line allows.
void KeepApart(QWidget* text, QWidget* next, int lineRight) {
    QRect area = text->geometry();
    area.setWidth(qMax(area.width(), text->sizeHint().width()));
    text->setGeometry(area);
    const int gap = text->fontMetrics().averageCharWidth() / 2 + 1;
    QRect after = next->geometry();
    const int left = qMax(after.left(), area.right() + 1 + gap);
    const int width = qMax(next->sizeHint().width(), qMin(after.width(), lineRight - left));
    after.setRect(left, after.top(), width, after.height());
    next->setGeometry(after);
}

QString ApplicationName() {
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName()
                          : name;
}

// The platform's message box result codes, as the trace has always shown them.
int DialogResultCode(QMessageBox::StandardButton button) {
    switch (button) {
        case QMessageBox::Ok:
            return 1;
        case QMessageBox::Abort:
            return 3;
        case QMessageBox::Retry:
            return 4;
        case QMessageBox::Ignore:
            return 5;
        case QMessageBox::Yes:
            return 6;
        case QMessageBox::No:
            return 7;
        default:
            return 2;  // Cancel, also closing the box
    }
}

// What the tool's --port needs: the device itself on Linux, the COM name on Windows.
QString PortForTool(const QString& portName) {
#ifdef Q_OS_WIN
    return portName;
#else
    return portName.isEmpty() ? QString() : DevicePathFor(portName);
#endif
}

}  // namespace

CInfoDialog::CInfoDialog(Instrument* core, QWidget* parent)
    : QDialog(parent), m_core(core), m_template(InfoFont()) {
    setWindowTitle(QStringLiteral("Info"));
    setFont(m_template.Font());

    m_template.Place(new QGroupBox(QStringLiteral("Tervane Info Box"), this), 0, 7, 7, 171, 70);
    const QString lines[] = {
        QStringLiteral("Tervane Fluidik GmbH"), QStringLiteral("Musterstraße 12"),
        QStringLiteral("12345 Beispielstadt"),  QStringLiteral("Fon: +49 000 0000000"),
        QStringLiteral("Fax: +49 000 0000001"), QStringLiteral("Email: info@tervane.example"),
    };
    int y = 18;
    for (const QString& line : lines) {
        m_template.Place(new QLabel(line, this), 0, 13, y, 160, 8);
        y += 8;
    }
    auto* websiteText =
        m_template.Place(new QLabel(QStringLiteral("Website:"), this), 0, 13, 66, 30, 8);
    auto* website = m_template.Place(
        MakeLink(QString::fromLatin1(kWebsite), QString::fromLatin1(kWebsite), this), kWebsiteLink,
        41, 65, 138, 11);
    KeepApart(websiteText, website, m_template.MapX(178));

    m_template.Place(new QGroupBox(QStringLiteral("Current Firmware"), this), 0, 7, 78, 171, 44);
    auto* version = m_template.Place(new QLabel(this), kFirmwareVersion, 30, 89, 56, 8);
    version->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* update =
        m_template.Place(new QPushButton(QStringLiteral("Update"), this), kUpdate, 98, 87, 40, 14);
    update->setEnabled(false);
    // Enter closes the dialog; it must not start an update.
    update->setAutoDefault(false);
    connect(update, &QPushButton::clicked, this, &CInfoDialog::OnUpdate);

    auto* moreText = m_template.Place(
        new QLabel(QStringLiteral("More information can be found"), this), 0, 14, 104, 99, 8);
    const QString datasheet = QString::fromLatin1(kDatasheet);
    auto* here = m_template.Place(MakeLink(datasheet, QStringLiteral("here"), this), kDatasheetLink,
                                  112, 103, 22, 10);
    KeepApart(moreText, here, m_template.MapX(178));
    here->setToolTip(QFileInfo(QUrl(datasheet).path()).fileName());

    setFixedSize(m_template.Map(0, 0, 185, 130).size());
    ActivationFocus::Install(this);

    m_ledTimer.setInterval(1000);
    connect(&m_ledTimer, &QTimer::timeout, this, &CInfoDialog::OnTimer);
    // The last board's date also after the main window has closed its port:
    // it can still be updated, and the tool then reconnects to it.
    ShowFirmware(true);
    if (m_core != nullptr && m_core->Link().firmwareDate != 0)
        m_ledTimer.start();
}

CInfoDialog::~CInfoDialog() = default;

void CInfoDialog::ShowFirmware(bool connected) {
    const bool known = connected && m_core != nullptr && m_core->Link().firmwareDate != 0;
    Item<QLabel>(kFirmwareVersion)
        ->setText(known ? QString::number(m_core->Link().firmwareDate)
                        : QStringLiteral("<not connected>"));
    GetDlgItem(kUpdate)->setEnabled(known);
}

QString CInfoDialog::SenderName() {
    return QStringLiteral("Info");
}

void CInfoDialog::OnTimer() {
    // Without a board the gate refuses it and records why.
    if (m_core != nullptr)
        m_core->Gate().Submit({BoardCommand::Op::ToggleLed}, CommandSource::Manual, SenderName());
}

void CInfoDialog::done(int result) {
    if (m_updating)
        return;
    // The blinking belongs to the open dialog only.
    m_ledTimer.stop();
    QDialog::done(result);
}

void CInfoDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CInfoDialog::OnUpdate() {
    if (m_core == nullptr)
        return;
    const QString folder = Prompts().PickFolder(this);
    if (folder.isEmpty())
        return;

    const FirmwarePackage package = CheckFirmwarePackage(folder);
    if (!package.IsComplete()) {
        for (const QString& name : package.missing)
            TraceDebug("Firmware package lacks %s\n", name.toUtf8().constData());
        Prompts().MessageBox(this, QStringLiteral("Missing files for Firmware-update"),
                             ApplicationName(), QMessageBox::NoIcon, QMessageBox::Ok);
        return;
    }

    const QMessageBox::StandardButton answer =
        Prompts().MessageBox(this,
                             QStringLiteral("Firmware-update package found: <") + package.base +
                                 QStringLiteral(">.\nAre you sure you want to update ? "),
                             QStringLiteral("Are you sure?"), QMessageBox::Question,
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) {
        TraceDebug("Update Aborted\n");
        TraceDebug("Ret: %i\n", DialogResultCode(answer));
        return;
    }

    const QString program = QDir(folder).filePath(FlashToolName());
    const QStringList arguments = FlashArguments(PortForTool(m_core->Link().portName), package);
    // Joined for the trace only; the tool gets the list as it is.
    TraceDebug(
        "%s", (program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))).toUtf8().constData());
    TraceDebug("\n");

    // The tool needs the port for itself: it runs once the link's thread has
    // switched the board off and closed the port.
    GetDlgItem(kUpdate)->setEnabled(false);
    m_updating = true;
    // The tool starts from the event loop once the port is released, never
    // inside this click: a link that was already idle answers at once.
    m_core->Disconnect(CommandSource::Manual, QStringLiteral("firmware update"))
        .then(this, [this, program, arguments, folder] {
            QMetaObject::invokeMethod(
                this,
                [this, program, arguments, folder] { RunFlashTool(program, arguments, folder); },
                Qt::QueuedConnection);
        });
}

void CInfoDialog::RunFlashTool(const QString& program, const QStringList& arguments,
                               const QString& folder) {
    TraceDebug("Follow the flashing tool's output in its window\n");
    CProcessFlashTool realTool;
    IFlashTool& tool = m_flashTool != nullptr ? *m_flashTool : realTool;
    const FlashToolResult result = tool.Run(program, arguments, folder, this);

    if (!result.started) {
        std::printf("CreateProcess failed (%d). %s\n", result.startError,
                    result.errorText.toLocal8Bit().constData());
        std::fflush(stdout);
        Prompts().MessageBox(this,
                             QStringLiteral("The flashing tool could not be started:\n") +
                                 QDir::toNativeSeparators(program) + QLatin1Char('\n') +
                                 result.errorText,
                             QStringLiteral("Error"), QMessageBox::Critical, QMessageBox::Ok);
    } else if (!result.Succeeded()) {
        const QString how =
            result.crashed
                ? QStringLiteral("The flashing tool crashed.")
                : QStringLiteral("The flashing tool failed (exit code %1).").arg(result.exitCode);
        TraceDebug("Firmware update FAILED\n");
        Prompts().MessageBox(this,
                             QStringLiteral("Firmware update failed.\n") + how +
                                 QStringLiteral("\n\n") + result.lastLines.join(QLatin1Char('\n')),
                             QStringLiteral("Error"), QMessageBox::Critical, QMessageBox::Ok);
    } else {
        TraceDebug("Firmware update DONE!\n");
    }

    // Back to the board we released, whatever became of the flashing. A port
    // that no longer opens leaves the old date in the link; it is not the
    // firmware of a connected board.
    m_core->ConnectAgain().then(this, [this](bool connected) {
        m_updating = false;
        ShowFirmware(connected);
        emit updateFinished();
    });
}
