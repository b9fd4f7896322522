/*
 * Reads the interface's command-line options and switches its module on and off. TurnOn has Load
 * find the factory in the module, starts the service it makes and keeps that service until
 * TurnOff.
 */
#include "ApiLoader.h"

#include "ModuleLoader.h"

namespace {
constexpr char kModuleName[] = "pulsaverde-api";
}  // namespace

ApiArguments ApiArguments::Parse(const QStringList& arguments) {
    ApiArguments result;
    QString text;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        if (a == u"--api")
            result.asked = true;
        else if (a == u"--api-port" && i + 1 < arguments.size())
            text = arguments.at(++i);
        else if (a.startsWith(u"--api-port="))
            text = a.mid(11);
    }
    // Null means no port option came with a value, so the port keeps its default; of several, the
    // last one counts.
    if (text.isNull())
        return result;
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // Checked before the cast: 65536 parses as a uint but would wrap to port 0 in a quint16.
    if (!ok || port > 65535)
        result.error =
            QStringLiteral("--api-port must be a number from 0 to 65535, not \"%1\"").arg(text);
    else
        result.port = static_cast<quint16>(port);
    return result;
}

ApiSwitch::ApiSwitch(Instrument& core, ProtocolBinding* protocols)
    : m_core(core), m_protocols(protocols) {}

ApiSwitch::~ApiSwitch() = default;

bool ApiSwitch::TurnOn(quint16 port, QString* error) {
    // Already on: the running service stays as it is and the port asked for is ignored.
    if (m_service)
        return true;
    std::unique_ptr<IApiService> service(Load(m_core, m_protocols, DefaultFolders(), error));
    // A service that fails to start is destroyed on return, and m_service stays empty, so TurnOn
    // can be tried again.
    if (!service || !service->Start(port, error))
        return false;
    m_service = std::move(service);
    return true;
}

void ApiSwitch::TurnOff() {
    m_service.reset();
}

quint16 ApiSwitch::Port() const {
    return m_service ? m_service->Port() : 0;
}

QStringList ApiSwitch::DefaultFolders() {
    return ModuleLoader::DefaultFolders();
}

IApiService* ApiSwitch::Load(Instrument& core, ProtocolBinding* protocols,
                             const QStringList& folders, QString* error) {
    const ModuleLoader module(QString::fromLatin1(kModuleName),
                              QStringLiteral("The automation interface"));
    auto factory = module.Find<ApiServiceFactory>(folders, kApiServiceFactory, error);
    return factory ? factory(core, protocols) : nullptr;
}
