#pragma once

#include <QDialog>
#include <functional>

#include "settings/LabSettings.h"

class ILabService;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

// The Lab view: this program as a node of the lab network. Its link to the
// broker, who sent the last remote requests and what became of them, a
// switch that refuses every remote request at once, and how the node joins
// (kept in the settings; a password file's name, never a password).
// Non-modal; it shows the node's status whenever it changes.
class LabNetworkView : public QDialog {
    Q_OBJECT
public:
    // What the program does for the view: the node while it has joined
    // (null before), joining (an error text, empty when it started) and leaving.
    struct Hooks {
        std::function<ILabService*()> service;
        std::function<QString(const LabSettings& settings)> join;
        std::function<void()> leave;
    };

    explicit LabNetworkView(Hooks hooks, QWidget* parent = nullptr);
    ~LabNetworkView() override;

    // Reads the node's status again (the node calls it on every change).
    void Refresh();
    // The fields as settings.
    LabSettings Settings() const;

    QLabel* LinkLabel() const { return m_link; }
    QLabel* RemoteLabel() const { return m_remote; }
    QLabel* MessageLabel() const { return m_message; }
    QCheckBox* RefuseBox() const { return m_refuse; }
    QTableWidget* RequestTable() const { return m_requests; }
    QCheckBox* JoinAtStartBox() const { return m_joinAtStart; }
    QLineEdit* BrokerEdit() const { return m_broker; }
    QLineEdit* NodeEdit() const { return m_node; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordFileEdit() const { return m_passwordFile; }
    QLineEdit* OperatorsEdit() const { return m_operators; }
    QPushButton* JoinButton() const { return m_join; }
    QPushButton* LeaveButton() const { return m_leave; }

private:
    void Join();
    void Leave();
    void Listen();

    Hooks m_hooks;
    ILabService* m_listened = nullptr;
    QLabel* m_link = nullptr;
    QLabel* m_remote = nullptr;
    QLabel* m_message = nullptr;
    QCheckBox* m_refuse = nullptr;
    QTableWidget* m_requests = nullptr;
    QCheckBox* m_joinAtStart = nullptr;
    QLineEdit* m_broker = nullptr;
    QLineEdit* m_node = nullptr;
    QLineEdit* m_ca = nullptr;
    QLineEdit* m_cert = nullptr;
    QLineEdit* m_key = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_passwordFile = nullptr;
    QLineEdit* m_operators = nullptr;
    QSpinBox* m_keepAlive = nullptr;
    QPushButton* m_join = nullptr;
    QPushButton* m_leave = nullptr;
};
