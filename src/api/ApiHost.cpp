/*
 * Joins a view of the core, a command gate and the server into one service, which the loading
 * program creates through a C entry point and starts on a port.
 */
#include "api/ApiHost.h"

#include <QDir>
#include <QStandardPaths>

#include "core/Instrument.h"

ApiHost::ApiHost(Instrument& core, QObject* parent)
    : QObject(parent), m_view(core), m_gate(core.Gate()), m_server(m_view, m_gate) {
    m_server.SetReplyGate(&m_gate);
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    m_view.SetLogFolder(data.filePath(QStringLiteral("logs")));
    m_view.SetProtocolFolder(data.filePath(QStringLiteral("protocols")));
}

ApiHost::~ApiHost() {
    // Members are destroyed after this body, so the server stops while the view and the gate it
    // uses still exist.
    m_server.Stop();
}

bool ApiHost::Start(quint16 port, QString* error) {
    return m_server.Start(port, error);
}

// The module's entry, which ApiSwitch resolves by name.
extern "C" Q_DECL_EXPORT IApiService* pv_create_api_service(Instrument& core) {
    return new ApiHost(core);
}
