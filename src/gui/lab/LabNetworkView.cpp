#include "gui/lab/LabNetworkView.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "lab/LabService.h"

namespace {

QLineEdit* Field(QWidget* parent, const QString& placeholder) {
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    return edit;
}

QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

LabNetworkView::LabNetworkView(Hooks hooks, QWidget* parent)
    : QDialog(parent), m_hooks(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Lab network"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);

    auto* node = new QGroupBox(QStringLiteral("This node"), this);
    auto* nodeLayout = new QVBoxLayout(node);
    m_link = new QLabel(node);
    m_link->setWordWrap(true);
    m_link->setTextInteractionFlags(Qt::TextSelectableByMouse);
    nodeLayout->addWidget(m_link);
    m_remote = new QLabel(node);
    m_remote->setWordWrap(true);
    nodeLayout->addWidget(m_remote);
    m_refuse = new QCheckBox(
        QStringLiteral("Refuse every remote request (All off from an operator still passes)"),
        node);
    connect(m_refuse, &QCheckBox::toggled, this, [this](bool refused) {
        if (ILabService* service = m_hooks.service ? m_hooks.service() : nullptr)
            service->SetRemoteRefused(refused);
    });
    nodeLayout->addWidget(m_refuse);
    nodeLayout->addWidget(new QLabel(QStringLiteral("Last remote requests:"), node));
    m_requests = new QTableWidget(0, 5, node);
    m_requests->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("User"),
                                           QStringLiteral("Board"), QStringLiteral("Request"),
                                           QStringLiteral("Outcome")});
    m_requests->horizontalHeader()->setStretchLastSection(true);
    m_requests->verticalHeader()->setVisible(false);
    m_requests->setEditTriggers(QAbstractItemView::NoEditTriggers);
    nodeLayout->addWidget(m_requests);
    layout->addWidget(node);

    auto* joining = new QGroupBox(QStringLiteral("Joining"), this);
    auto* form = new QFormLayout(joining);
    m_joinAtStart =
        new QCheckBox(QStringLiteral("Join the lab network when the program starts"), joining);
    form->addRow(m_joinAtStart);
    m_broker = Field(joining, QStringLiteral("mqtts://broker:8883"));
    form->addRow(QStringLiteral("Broker"), m_broker);
    m_node = Field(joining, QStringLiteral("the host name"));
    form->addRow(QStringLiteral("Node name"), m_node);
    m_ca = Field(joining, QStringLiteral("the system's authorities"));
    form->addRow(QStringLiteral("CA file"), m_ca);
    m_cert = Field(joining, QStringLiteral("none"));
    form->addRow(QStringLiteral("Certificate"), m_cert);
    m_key = Field(joining, QStringLiteral("none"));
    form->addRow(QStringLiteral("Private key"), m_key);
    m_user = Field(joining, QStringLiteral("none"));
    form->addRow(QStringLiteral("User"), m_user);
    m_passwordFile = Field(joining, QStringLiteral("a file of yours, mode 0600"));
    m_passwordFile->setToolTip(
        QStringLiteral("The password is read from this file when the node joins; it is never "
                       "kept in the settings."));
    form->addRow(QStringLiteral("Password file"), m_passwordFile);
    m_operators = Field(joining, QStringLiteral("nobody: remote control off"));
    m_operators->setToolTip(QStringLiteral("Broker users who may send requests, name,name"));
    form->addRow(QStringLiteral("Operators"), m_operators);
    m_keepAlive = new QSpinBox(joining);
    m_keepAlive->setRange(5, 3600);
    m_keepAlive->setSuffix(QStringLiteral(" s"));
    form->addRow(QStringLiteral("Keep-alive"), m_keepAlive);
    auto* buttons = new QHBoxLayout;
    m_join = new QPushButton(QStringLiteral("Join"), joining);
    m_join->setAutoDefault(false);
    connect(m_join, &QPushButton::clicked, this, &LabNetworkView::Join);
    m_leave = new QPushButton(QStringLiteral("Leave"), joining);
    m_leave->setAutoDefault(false);
    connect(m_leave, &QPushButton::clicked, this, &LabNetworkView::Leave);
    buttons->addStretch();
    buttons->addWidget(m_join);
    buttons->addWidget(m_leave);
    form->addRow(buttons);
    m_message = new QLabel(joining);
    m_message->setWordWrap(true);
    m_message->setStyleSheet(QStringLiteral("color: #b00000"));
    form->addRow(m_message);
    connect(m_joinAtStart, &QCheckBox::toggled, this, [this] { SaveLabSettings(Settings()); });
    layout->addWidget(joining);

    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(close);

    const LabSettings saved = LoadLabSettings();
    {
        const QSignalBlocker quiet(m_joinAtStart);
        m_joinAtStart->setChecked(saved.enabled);
    }
    m_broker->setText(saved.broker);
    m_node->setText(saved.node);
    m_ca->setText(saved.caFile);
    m_cert->setText(saved.certFile);
    m_key->setText(saved.keyFile);
    m_user->setText(saved.user);
    m_passwordFile->setText(saved.passwordFile);
    m_operators->setText(saved.operators);
    m_keepAlive->setValue(saved.keepAliveSeconds);
    resize(640, 620);
    Listen();
    Refresh();
}

LabNetworkView::~LabNetworkView() {
    if (m_listened && m_hooks.service && m_hooks.service() == m_listened)
        m_listened->SetStatusListener({});
}

LabSettings LabNetworkView::Settings() const {
    LabSettings s;
    s.enabled = m_joinAtStart->isChecked();
    s.broker = m_broker->text().trimmed();
    s.node = m_node->text().trimmed();
    s.caFile = m_ca->text().trimmed();
    s.certFile = m_cert->text().trimmed();
    s.keyFile = m_key->text().trimmed();
    s.user = m_user->text().trimmed();
    s.passwordFile = m_passwordFile->text().trimmed();
    s.operators = m_operators->text().trimmed();
    s.keepAliveSeconds = m_keepAlive->value();
    return s;
}

void LabNetworkView::Listen() {
    ILabService* service = m_hooks.service ? m_hooks.service() : nullptr;
    if (service == m_listened)
        return;
    m_listened = service;
    if (service)
        service->SetStatusListener([this] { Refresh(); });
}

void LabNetworkView::Join() {
    const LabSettings settings = Settings();
    const QString error = m_hooks.join ? m_hooks.join(settings) : QString();
    m_message->setText(error);
    if (error.isEmpty())
        SaveLabSettings(settings);
    Listen();
    Refresh();
}

void LabNetworkView::Leave() {
    if (m_hooks.leave)
        m_hooks.leave();
    m_listened = nullptr;
    m_message->clear();
    Refresh();
}

void LabNetworkView::Refresh() {
    ILabService* service = m_hooks.service ? m_hooks.service() : nullptr;
    m_join->setEnabled(service == nullptr);
    m_leave->setEnabled(service != nullptr);
    if (!service) {
        m_link->setText(QStringLiteral("Not part of the lab network."));
        m_remote->setText(QString());
        m_refuse->setEnabled(false);
        m_requests->setRowCount(0);
        return;
    }
    const LabStatus s = service->Status();
    QString link;
    switch (s.link) {
        case LabStatus::Link::Up:
            link = QStringLiteral("Node %1 on %2 since %3.")
                       .arg(s.node, s.broker,
                            s.upSince.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
            break;
        case LabStatus::Link::Joining:
            link = QStringLiteral("Node %1 joining %2...").arg(s.node, s.broker);
            break;
        case LabStatus::Link::Down:
            link = QStringLiteral(
                       "Node %1 has no broker now; the boards work on and what they "
                       "do is sent once it is back.")
                       .arg(s.node);
            break;
    }
    if (!s.problem.isEmpty())
        link += QLatin1Char('\n') + s.problem;
    link += QStringLiteral("\n%1 messages sent, %2 remote requests refused.")
                .arg(s.messagesSent)
                .arg(s.requestsRefused);
    if (s.messagesDropped > 0)
        link += QStringLiteral(" %1 messages dropped: they came faster than the node takes them.")
                    .arg(s.messagesDropped);
    if (s.backlogSpans > 0)
        link +=
            QStringLiteral("\nSending what the broker missed (%1 spans left).").arg(s.backlogSpans);
    m_link->setText(link);
    m_remote->setText(s.remoteControl
                          ? QStringLiteral("Remote control on for: %1.")
                                .arg(s.operators.join(QStringLiteral(", ")))
                          : QStringLiteral("Remote control off: no operators were given."));
    m_refuse->setEnabled(s.remoteControl);
    {
        const QSignalBlocker quiet(m_refuse);
        m_refuse->setChecked(s.remoteRefused);
    }
    m_requests->setRowCount(static_cast<int>(s.lastRequests.size()));
    for (int row = 0; row < s.lastRequests.size(); ++row) {
        const LabStatus::Request& r = s.lastRequests.at(row);
        m_requests->setItem(row, 0,
                            Cell(r.time.toLocalTime().toString(QStringLiteral("HH:mm:ss"))));
        m_requests->setItem(row, 1, Cell(r.user));
        m_requests->setItem(row, 2, Cell(r.board));
        m_requests->setItem(row, 3, Cell(r.method));
        m_requests->setItem(row, 4, Cell(r.outcome));
    }
}
