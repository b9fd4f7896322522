#include <QApplication>

#include "DialogTemplate.h"
#include "ProcessSignals.h"
#include "PulsaverdeDlg.h"

int main(int argc, char* argv[]) {
    IgnoreBrokenPipes();
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    // The one window runs modally; the program ends when it closes.
    CPulsaverdeDlg dialog;
    dialog.exec();
    return 0;
}
