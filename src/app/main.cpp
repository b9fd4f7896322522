#include <QApplication>

#include "DialogTemplate.h"
#include "PulsaverdeDlg.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    CPulsaverdeDlg dialog;
    dialog.show();
    return app.exec();
}
