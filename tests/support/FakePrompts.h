#pragma once

#include <QList>
#include <QStringList>

#include "UserPrompts.h"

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
        return answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
    }
    QString PickFolder(QWidget*) override {
        ++folderRequests;
        return folder;
    }
    void Beep() override { ++beeps; }

    QList<Box> boxes;
    QList<QMessageBox::StandardButton> answers;
    QString folder;  // what the folder picker returns; empty = cancelled
    int folderRequests = 0;
    int beeps = 0;
};
