#pragma once

#include <QObject>
#include <QStringList>
#include <optional>

#include "ApiCommandGate.h"
#include "ApiServer.h"
#include "LinkInstrument.h"

class Instrument;

// The automation interface over the program's core, for the window and the
// headless program alike: the interface's view of the core, its way through
// the gate and the server. Nothing listens before Start.
class ApiHost : public QObject {
    Q_OBJECT

public:
    // The core must outlive the host.
    explicit ApiHost(Instrument& core, QObject* parent = nullptr);
    ~ApiHost() override;

    bool Start(quint16 port, QString* error);
    LinkInstrument& View() { return m_view; }
    ApiServer& Server() { return m_server; }

    // --api and --api-port N (or --api-port=N) of a command line: the port to
    // listen on, or nothing when --api is not given. error tells a bad number.
    static std::optional<quint16> PortFromArguments(const QStringList& arguments, QString* error);

private:
    LinkInstrument m_view;
    ApiCommandGate m_gate;
    ApiServer m_server;
};
