#include <QApplication>
#include <QCoreApplication>

#include "DialogTemplate.h"
#include "ProtocolCli.h"
#include "PulsaverdeDlg.h"

int main(int argc, char* argv[]) {
    // A protocol run from the command line shows no window and needs no display.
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
