#pragma once

#include <QFrame>

class AlarmMonitor;
class QLabel;
class QPushButton;

// A strip across the main window while alarms wait for the user: the latest
// alarm's text and an Acknowledge button. It stays until acknowledged, even
// when the value has come back.
class AlarmBanner : public QFrame {
    Q_OBJECT
public:
    explicit AlarmBanner(AlarmMonitor& monitor, QWidget* parent = nullptr);

    QPushButton* AcknowledgeButton() const { return m_acknowledge; }
    QString Text() const;

signals:
    // Shown, hidden or its text changed: the window makes room for it.
    void changed();

private:
    void Update();

    AlarmMonitor& m_monitor;
    QLabel* m_text = nullptr;
    QPushButton* m_acknowledge = nullptr;
};
