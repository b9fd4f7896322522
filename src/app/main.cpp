#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>

#include "CsvExport.h"

#include "DialogTemplate.h"
#include "ProcessSignals.h"
#include "ProtocolCli.h"
#include "PulsaverdeDlg.h"

int main(int argc, char* argv[]) {
    IgnoreBrokenPipes();
    // An export runs without a window, so it works on a machine without a display.
    if (CsvExport::IsExportCommand(argc, argv)) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return CsvExport::RunCommandLine(app.arguments(), out, err);
    }
    // A protocol run from the command line shows no window and needs no display either.
    if (ProtocolCli::Requested(argc, argv)) {
        QCoreApplication app(argc, argv);
        return ProtocolCli::Run(app);
    }
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    // The one window runs modally; the program ends when it closes.
    CPulsaverdeDlg dialog;
    dialog.exec();
    return 0;
}
