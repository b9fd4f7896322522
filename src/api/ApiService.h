#pragma once

#include <QString>
#include <QtGlobal>

class BoardRack;
class Instrument;

// The automation interface as the program sees it before its module is
// loaded: QtCore only, so the program links no network library. The module
// (pulsaverde-api) makes the real one; ApiSwitch finds it.
class IApiService {
public:
    static constexpr quint16 kDefaultPort = 7464;

    virtual ~IApiService() = default;  // stops listening, removes the token file
    // Listens on the loopback addresses; port 0: a free one. False with the
    // reason in error.
    virtual bool Start(quint16 port, QString* error) = 0;
    virtual quint16 Port() const = 0;
    // A board that removeBoard leaves alone: the one core the window shows
    // (null: none). The rack may still remove it; the interface does not.
    virtual void KeepBoard(const Instrument* board) = 0;
};

// The module's one entry: the interface over the program's rack of cores
// (each board's runner is the one the window's Protocol page shows too).
using ApiServiceFactory = IApiService* (*)(BoardRack& rack);
inline constexpr char kApiServiceFactory[] = "pv_create_api_service";
