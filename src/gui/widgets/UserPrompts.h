#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

// Everything that would stop the program to ask or tell the user goes through
// here, so tests can answer it and record what was asked.
class IUserPrompts {
public:
    virtual ~IUserPrompts() = default;
    // Returns the button pressed.
    virtual QMessageBox::StandardButton MessageBox(QWidget* owner, const QString& text,
                                                   const QString& caption, QMessageBox::Icon icon,
                                                   QMessageBox::StandardButtons buttons) = 0;
    // Empty when the user cancels.
    virtual QString PickFolder(QWidget* owner) = 0;
    // A file to write, starting at suggested; empty when the user cancels
    // (as answers that ask nothing of it do).
    virtual QString PickSaveFile(QWidget* owner, const QString& caption, const QString& suggested,
                                 const QString& filter) {
        Q_UNUSED(owner);
        Q_UNUSED(caption);
        Q_UNUSED(suggested);
        Q_UNUSED(filter);
        return {};
    }
    virtual void Beep() = 0;
    // Runs a dialog the program made (a name to type, a board to add) until
    // the user closes it; returns QDialog::Accepted or Rejected (as answers
    // that ask nothing of it do).
    virtual int RunDialog(QDialog& dialog) {
        Q_UNUSED(dialog);
        return 0;
    }
};

// The prompts in force: the real dialogs unless a test has set its own.
IUserPrompts& Prompts();
// Pass nullptr to go back to the real dialogs.
void SetPrompts(IUserPrompts* prompts);
