#include "ApiHost.h"

#include <QDir>
#include <QStandardPaths>

#include "Instrument.h"

ApiHost::ApiHost(Instrument& core, QObject* parent)
    : QObject(parent),
      m_view(core),
      m_gate(core.Gate(), [this](const BoardCommand& command) { m_view.OnCommandSent(command); }),
      m_server(m_view, m_gate) {
    m_server.SetReplyGate(&m_gate);
    m_view.SetLogFolder(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                            .filePath(QStringLiteral("logs")));
}

ApiHost::~ApiHost() {
    m_server.Stop();
}

bool ApiHost::Start(quint16 port, QString* error) {
    return m_server.Start(port, error);
}

std::optional<quint16> ApiHost::PortFromArguments(const QStringList& arguments, QString* error) {
    bool wanted = false;
    QString text = QString::number(ApiServer::kDefaultPort);
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        if (a == u"--api")
            wanted = true;
        else if (a == u"--api-port" && i + 1 < arguments.size())
            text = arguments.at(++i);
        else if (a.startsWith(u"--api-port="))
            text = a.mid(11);
    }
    if (!wanted)
        return std::nullopt;
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port > 65535) {
        if (error)
            *error =
                QStringLiteral("--api-port must be a number from 0 to 65535, not \"%1\"").arg(text);
        return std::nullopt;
    }
    return static_cast<quint16>(port);
}
