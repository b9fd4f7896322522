#include <QApplication>

#include "DialogTemplate.h"
#include "HeadlessApp.h"
#include "PulsaverdeDlg.h"

int main(int argc, char* argv[]) {
    // No display needed: decided before any GUI object exists.
    if (WantsHeadless(argc, argv))
        return RunHeadless(argc, argv);
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    // The one window runs modally; the program ends when it closes.
    CPulsaverdeDlg dialog;
    dialog.exec();
    return 0;
}
