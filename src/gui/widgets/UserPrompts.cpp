/*
 * Asks and tells the user through real Qt dialogs, or through whatever object SetPrompts put in
 * their place; callers reach either one through Prompts().
 */
#include "gui/widgets/UserPrompts.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>

namespace {
class CRealPrompts final : public IUserPrompts {
public:
    QMessageBox::StandardButton MessageBox(QWidget* owner, const QString& text,
                                           const QString& caption, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons) override {
        QMessageBox box(icon, caption, text, buttons, owner);
        // exec() blocks in its own event loop until the box closes, so other events are handled
        // before this returns.
        return static_cast<QMessageBox::StandardButton>(box.exec());
    }
    QString PickFolder(QWidget* owner) override { return QFileDialog::getExistingDirectory(owner); }
    QString PickSaveFile(QWidget* owner, const QString& caption, const QString& suggested,
                         const QString& filter) override {
        return QFileDialog::getSaveFileName(owner, caption, suggested, filter);
    }
    void Beep() override { QApplication::beep(); }
    int RunDialog(QDialog& dialog) override { return dialog.exec(); }
};

// Not owned: whoever sets it keeps it alive until SetPrompts(nullptr) or another object replaces
// it.
IUserPrompts* g_override = nullptr;
}  // namespace

IUserPrompts& Prompts() {
    static CRealPrompts real;
    return g_override != nullptr ? *g_override : real;
}

void SetPrompts(IUserPrompts* prompts) {
    g_override = prompts;
}
