#pragma once

#include <QObject>
#include <memory>

#include "api/ApiBoard.h"
#include "api/ApiCommandGate.h"
#include "api/ApiServer.h"
#include "api/ApiService.h"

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
    ApiBoard& View() { return m_view; }
    ApiServer& Server() { return m_server; }

private:
    ApiBoard m_view;
    ApiCommandGate m_gate;
    ApiServer m_server;
};
