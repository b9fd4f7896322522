/*
 * Turns the --lab-* options into settings, and joins or leaves the lab network with a service made
 * by a separately loaded module. TurnOn passes the settings through LabConfig, then Load, then
 * Start, and stops at the first that fails; m_service is set only after all three succeed.
 */
#include "programs/LabSwitch.h"

#include <QCommandLineParser>

#include "lab/LabConfig.h"
#include "programs/CommandLine.h"
#include "settings/ModuleLoader.h"

namespace {
constexpr char kModuleName[] = "pulsaverde-lab";
}  // namespace

LabArguments LabArguments::Parse(const QStringList& arguments) {
    // The window takes other options too: only these are read here.
    QCommandLineParser parser;
    const QList<QCommandLineOption> options = CommandLine::LabOptions();
    parser.addOptions(options);
    parser.parse(arguments);
    LabArguments result;
    result.asked = parser.isSet(CommandLine::LabBroker());
    if (!result.asked) {
        // Without a broker they would be ignored: the saved settings apply.
        for (const QCommandLineOption& option : options) {
            // The first option found is reported: --lab-node alone gives "--lab-node goes with
            // --lab-broker". The settings keep their defaults.
            if (parser.isSet(option)) {
                result.error =
                    QStringLiteral("--%1 goes with --lab-broker").arg(option.names().first());
                break;
            }
        }
        return result;
    }
    LabSettings& s = result.settings;
    s.enabled = true;
    s.broker = parser.value(CommandLine::LabBroker());
    s.node = parser.value(CommandLine::LabNode());
    s.caFile = parser.value(CommandLine::LabCa());
    s.certFile = parser.value(CommandLine::LabCert());
    s.keyFile = parser.value(CommandLine::LabKey());
    s.user = parser.value(CommandLine::LabUser());
    s.passwordFile = parser.value(CommandLine::LabPasswordFile());
    // The option may be repeated: "a" and "b" become "a,b".
    s.operators = parser.values(CommandLine::LabOperators()).join(u',');
    // Without the option, the default of LabSettings stays. A text such as "abc" sets 0 and an
    // error while asked stays true, so callers must look at error before joining.
    if (parser.isSet(CommandLine::LabKeepAlive())) {
        bool ok = false;
        s.keepAliveSeconds = parser.value(CommandLine::LabKeepAlive()).toInt(&ok);
        if (!ok)
            result.error = QStringLiteral("--lab-keepalive must be a number of seconds, not \"%1\"")
                               .arg(parser.value(CommandLine::LabKeepAlive()));
    }
    return result;
}

LabSwitch::LabSwitch(BoardRack& rack) : m_rack(rack) {}

LabSwitch::~LabSwitch() = default;

bool LabSwitch::TurnOn(const LabSettings& settings, QString* error) {
    // While on, new settings are not looked at; changing them takes a TurnOff first.
    if (m_service)
        return true;
    LabOptions options;
    // Checked before Load, so bad settings do not cause the module to be loaded.
    if (!LabConfig::Make(settings, &options, error))
        return false;
    std::unique_ptr<ILabService> service(Load(m_rack, ModuleLoader::DefaultFolders(), error));
    if (!service || !service->Start(options, error))
        return false;
    m_service = std::move(service);
    return true;
}

void LabSwitch::TurnOff() {
    m_service.reset();
}

ILabService* LabSwitch::Load(BoardRack& rack, const QStringList& folders, QString* error) {
    const ModuleLoader module(QString::fromLatin1(kModuleName), QStringLiteral("The lab network"));
    auto factory = module.Find<LabServiceFactory>(folders, kLabServiceFactory, error);
    // The caller owns the returned service; TurnOn puts it into a unique_ptr at once.
    return factory ? factory(rack) : nullptr;
}
