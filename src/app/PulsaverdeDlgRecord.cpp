// The main window's session record: every connection recorded from the
// moment the board has identified itself, a one-time notice when the record
// stops, and the History button that shows the session in the history plot.
#include <QMessageBox>
#include <QPushButton>

#include "HistoryPlotLoader.h"
#include "PulsaverdeDlg.h"
#include "Quantities.h"
#include "UserPrompts.h"
#include "SessionBinding.h"

void CPulsaverdeDlg::InstallSessionRecord() {
    m_sessionBinding = std::make_unique<SessionBinding>(m_instrument);
    m_sessionBinding->SetSlotsProvider([this] {
        QStringList keys;
        for (SensorKind kind : slotKind)
            keys << QuantityKey(kind);
        return keys;
    });
    // Not through the prompts: the notice must not stop the window, and the
    // record has stopped already; the user reads it when they look.
    connect(m_sessionBinding.get(), &SessionBinding::recordingFailed, this,
            [this](const QString& message) {
                auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Session record"),
                                            message, QMessageBox::Ok, this);
                box->setObjectName(QStringLiteral("recordFailedBox"));
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setModal(false);
                box->show();
            });

    auto* history = new QPushButton(QStringLiteral("History..."), this);
    history->setObjectName(QStringLiteral("historyButton"));
    history->setAutoDefault(false);  // Enter must not open it
    history->setToolTip(
        QStringLiteral("Every value and event of this connection and of past sessions"));
    m_template.Place(history, 0, 136, 85, 40, 14);
    connect(history, &QPushButton::clicked, this, &CPulsaverdeDlg::OnHistory);
}

void CPulsaverdeDlg::OnHistory() {
    if (m_history == nullptr) {
        QString error;
        QWidget* plot = HistoryPlotLoader::Create(this, &error);
        if (plot == nullptr) {
            Prompts().MessageBox(this, error, QStringLiteral("Error"), QMessageBox::Critical,
                                 QMessageBox::Ok);
            return;
        }
        plot->setWindowFlag(Qt::Window);
        plot->setWindowTitle(QStringLiteral("History"));
        plot->resize(900, 560);
        m_history = plot;
    }
    QMetaObject::invokeMethod(m_history, "SetDataFolder",
                              Q_ARG(QString, m_sessionBinding->DataFolder()));
    const QString path = m_sessionBinding->CurrentPath();
    if (!path.isEmpty() && m_history->property("pvShownSession").toString() != path) {
        QMetaObject::invokeMethod(m_history, "OpenSession", Q_ARG(QString, path));
        QMetaObject::invokeMethod(m_history, "SetFollow", Q_ARG(bool, true));
        m_history->setProperty("pvShownSession", path);
    }
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}
