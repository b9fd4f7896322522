#pragma once

#include <QDialog>
#include <QEventLoop>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "gui/widgets/UserPrompts.h"

// Records every message box and answers it with the queued buttons (Ok when
// the queue is empty). Installs itself for its lifetime.
class CFakePrompts final : public IUserPrompts {
public:
    struct Box {
        QString text;
        QString caption;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    };

    CFakePrompts() { SetPrompts(this); }
    ~CFakePrompts() override { SetPrompts(nullptr); }

    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, const QString& caption,
                                           QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons) override {
        boxes.append({text, caption, icon, buttons});
        // A real box runs its own event loop until the user answers; the
        // window's timers and the link's results go on meanwhile.
        if (whileUp) {
            whileUp();
        } else if (holdMs > 0) {
            QEventLoop loop;
            QTimer::singleShot(holdMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
    }
    QString PickFolder(QWidget*) override {
        ++folderRequests;
        return folder;
    }
    QString PickSaveFile(QWidget*, const QString& caption, const QString& suggested,
                         const QString& filter) override {
        saveRequests.append({caption, suggested, filter});
        return saveFile;
    }
    void Beep() override { ++beeps; }
    // The dialog's fields are filled in by onDialog, which answers for the
    // user; without one the dialog is cancelled.
    int RunDialog(QDialog& dialog) override {
        dialogTitles << dialog.windowTitle();
        return onDialog ? onDialog(dialog) : int(QDialog::Rejected);
    }

    QList<Box> boxes;
    QList<QMessageBox::StandardButton> answers;
    QString folder;  // what the folder picker returns; empty = cancelled
    int folderRequests = 0;
    struct SaveRequest {
        QString caption;
        QString suggested;
        QString filter;
    };
    QList<SaveRequest> saveRequests;
    QString saveFile;  // what the save dialog returns; empty = cancelled
    int beeps = 0;
    int holdMs = 0;                 // keeps each box up this long in a nested event loop
    std::function<void()> whileUp;  // instead: runs while the box is up, then it is answered
    std::function<int(QDialog&)> onDialog;
    QStringList dialogTitles;  // of every dialog run, in order
};
