/*
 * Puts the automation interface together over the core: picks the protocol binding, gives it to
 * the view, and serves that view through the gate once Start is called.
 */
#include "ApiHost.h"

#include <QDir>
#include <QStandardPaths>

#include "Instrument.h"
#include "ProtocolBinding.h"

namespace {

// Returns null when the caller passed a binding, which stays the caller's; otherwise a new one for
// the host to own.
std::unique_ptr<ProtocolBinding> OwnBinding(Instrument& core, ProtocolBinding* protocols) {
    if (protocols != nullptr) {
        protocols->MakeRunner(nullptr);  // the one it has already, or one without asks
        return nullptr;
    }
    auto binding = std::make_unique<ProtocolBinding>(core);
    binding->MakeRunner(nullptr);
    return binding;
}

}  // namespace

ApiHost::ApiHost(Instrument& core, ProtocolBinding* protocols, QObject* parent)
    : QObject(parent),
      m_ownBinding(OwnBinding(core, protocols)),
      m_view(core, protocols ? *protocols : *m_ownBinding),
      m_gate(core.Gate()),
      m_server(m_view, m_gate) {
    m_server.SetReplyGate(&m_gate);
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    m_view.SetLogFolder(data.filePath(QStringLiteral("logs")));
    m_view.SetProtocolFolder(data.filePath(QStringLiteral("protocols")));
}

ApiHost::~ApiHost() {
    // Runs before the members are destroyed, so the view and gate still exist while the server
    // stops.
    m_server.Stop();
}

bool ApiHost::Start(quint16 port, QString* error) {
    return m_server.Start(port, error);
}

// The module's entry, which ApiLoader resolves by name.
extern "C" Q_DECL_EXPORT IApiService* pv_create_api_service(Instrument& core,
                                                            ProtocolBinding* protocols) {
    // The caller owns the result; ApiSwitch::TurnOn puts it in a unique_ptr.
    return new ApiHost(core, protocols);
}
