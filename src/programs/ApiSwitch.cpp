/*
 * Reads the interface's two options from a command line, and turns the service from a separately
 * loaded module on and off. TurnOn has Load find the module's factory and make the service, and
 * stores it in m_service only once it has started; IsOn, Port and TurnOff all go by that pointer.
 */
#include "programs/ApiSwitch.h"

#include <QCommandLineParser>

#include "programs/CommandLine.h"
#include "settings/ModuleLoader.h"

namespace {
constexpr char kModuleName[] = "pulsaverde-api";
}  // namespace

ApiArguments ApiArguments::Parse(const QStringList& arguments) {
    // The window takes other options too (the display's, Qt's own): only
    // these two are read here, the rest is left alone.
    QCommandLineParser parser;
    const QCommandLineOption api = CommandLine::Api();
    const QCommandLineOption apiPort = CommandLine::ApiPort();
    parser.addOptions({api, apiPort});
    // The result is ignored: parse returns false for options it does not know, yet still records
    // api and apiPort. process would end the program instead.
    parser.parse(arguments);
    ApiArguments result;
    result.asked = parser.isSet(api);
    if (!parser.isSet(apiPort))
        return result;
    const QString text = parser.value(apiPort);
    bool ok = false;
    const uint port = text.toUInt(&ok);
    // Checked before the cast to 16 bits, which would turn 70000 into 4464.
    if (!ok || port > 65535)
        result.error =
            QStringLiteral("--api-port must be a number from 0 to 65535, not \"%1\"").arg(text);
    else
        result.port = static_cast<quint16>(port);
    return result;
}

ApiSwitch::ApiSwitch(BoardRack& rack) : m_rack(rack) {}

ApiSwitch::~ApiSwitch() = default;

bool ApiSwitch::TurnOn(quint16 port, QString* error) {
    if (m_service)
        return true;
    std::unique_ptr<IApiService> service(Load(m_rack, DefaultFolders(), error));
    if (!service)
        return false;
    // Before Start, so the service knows the kept board from its first request.
    service->KeepBoard(m_kept);
    // A service that fails to start is destroyed here; the switch stays off and can be tried
    // again.
    if (!service->Start(port, error))
        return false;
    m_service = std::move(service);
    return true;
}

void ApiSwitch::TurnOff() {
    m_service.reset();
}

void ApiSwitch::KeepBoard(const Instrument* board) {
    // Remembered while off too, for the next TurnOn.
    m_kept = board;
    if (m_service)
        m_service->KeepBoard(board);
}

quint16 ApiSwitch::Port() const {
    return m_service ? m_service->Port() : 0;
}

QStringList ApiSwitch::DefaultFolders() {
    return ModuleLoader::DefaultFolders();
}

IApiService* ApiSwitch::Load(BoardRack& rack, const QStringList& folders, QString* error) {
    const ModuleLoader module(QString::fromLatin1(kModuleName),
                              QStringLiteral("The automation interface"));
    auto factory = module.Find<ApiServiceFactory>(folders, kApiServiceFactory, error);
    return factory ? factory(rack) : nullptr;
}
