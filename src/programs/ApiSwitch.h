#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "api/ApiService.h"

class BoardRack;
class Instrument;

// What a command line asks of the automation interface: --api turns it on
// for this run; --api-port N (or --api-port=N) chooses the port.
struct ApiArguments {
    bool asked = false;
    quint16 port = IApiService::kDefaultPort;
    QString error;  // a bad port number; then the interface does not start

    static ApiArguments Parse(const QStringList& arguments);
};

// Turns the automation interface on and off. Its module (and Qt Network
// with it) is loaded the first time it is turned on, so a program
// that never uses the interface never loads them; it stays loaded after.
class ApiSwitch {
public:
    // The interface serves every board of the rack, which must outlive the switch.
    explicit ApiSwitch(BoardRack& rack);
    ~ApiSwitch();

    bool TurnOn(quint16 port, QString* error);
    void TurnOff();
    bool IsOn() const { return m_service != nullptr; }
    quint16 Port() const;
    // A board the interface does not remove (IApiService::KeepBoard); it must
    // stay in the rack while the switch lives.
    void KeepBoard(const Instrument* board);

    // Folders searched: next to the program (a build tree), then the
    // installed module folder.
    static QStringList DefaultFolders();
    // Null on failure; error says what to do.
    static IApiService* Load(BoardRack& rack, const QStringList& folders, QString* error);

private:
    BoardRack& m_rack;
    const Instrument* m_kept = nullptr;
    std::unique_ptr<IApiService> m_service;
};
