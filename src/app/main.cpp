#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <memory>

#include "ApiHost.h"
#include "DialogTemplate.h"
#include "HeadlessApp.h"
#include "ProcessSignals.h"
#include "ProtocolCli.h"
#include "PulsaverdeDlg.h"
#include "SessionRecordModule.h"

int main(int argc, char* argv[]) {
    IgnoreBrokenPipes();
    // An export runs without a window, so it works on a machine without a display.
    if (SessionRecordLoader::IsExportCommand(argc, argv)) {
        QCoreApplication app(argc, argv);
        return SessionRecordLoader::RunExport(app.arguments());
    }
    // A protocol run from the command line shows no window and needs no display either.
    if (ProtocolCli::Requested(argc, argv)) {
        QCoreApplication app(argc, argv);
        return ProtocolCli::Run(app);
    }
    // No display needed: decided before any GUI object exists.
    if (WantsHeadless(argc, argv))
        return RunHeadless(argc, argv);
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    // The one window runs modally; the program ends when it closes.
    CPulsaverdeDlg dialog;
    // --api: scripts drive the same core as the window; destroyed before it.
    std::unique_ptr<ApiHost> api;
    QString apiError;
    if (const auto apiPort = ApiHost::PortFromArguments(QCoreApplication::arguments(), &apiError)) {
        api = std::make_unique<ApiHost>(dialog.Core());
        if (api->Start(*apiPort, &apiError)) {
            std::printf("API PORT %u\n", static_cast<unsigned>(api->Server().Port()));
            std::fflush(stdout);
        }
    }
    if (!apiError.isEmpty())
        std::fprintf(stderr, "The automation interface did not start: %s\n", qPrintable(apiError));
    dialog.exec();
    return 0;
}
