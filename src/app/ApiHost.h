#pragma once

#include <QObject>
#include <memory>

#include "ApiCommandGate.h"
#include "ApiServer.h"
#include "ApiService.h"
#include "LinkInstrument.h"

class Instrument;

// The automation interface over the program's core, for the window and the
// headless program alike: the interface's view of the core, its way through
// the gate and the server. Nothing listens before Start. Lives in the
// interface's module, which the program loads when the interface is turned on.
class ApiHost : public QObject, public IApiService {
    Q_OBJECT

public:
    // The core must outlive the host.
    explicit ApiHost(Instrument& core, QObject* parent = nullptr);
    ~ApiHost() override;

    bool Start(quint16 port, QString* error) override;
    quint16 Port() const override { return m_server.Port(); }
    LinkInstrument& View() { return m_view; }
    ApiServer& Server() { return m_server; }

private:
    LinkInstrument m_view;
    ApiCommandGate m_gate;
    ApiServer m_server;
};
