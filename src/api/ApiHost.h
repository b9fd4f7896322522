#pragma once

#include <QObject>

#include "api/ApiRack.h"
#include "api/ApiServer.h"
#include "api/ApiService.h"

class BoardRack;

// The automation interface over the program's rack of cores, for the window
// and the headless program alike: the interface's view of every board, each
// board's way through its own gate, and the server. Nothing listens before
// Start. Lives in the interface's module, which the program loads when the
// interface is turned on.
class ApiHost : public QObject, public IApiService {
    Q_OBJECT

public:
    // The rack must outlive the host.
    explicit ApiHost(BoardRack& rack, QObject* parent = nullptr);
    ~ApiHost() override;

    bool Start(quint16 port, QString* error) override;
    quint16 Port() const override { return m_server.Port(); }
    void KeepBoard(const Instrument* board) override { m_boards.KeepBoard(board); }
    ApiRack& Boards() { return m_boards; }
    ApiServer& Server() { return m_server; }

private:
    ApiRack m_boards;
    ApiServer m_server;
};
