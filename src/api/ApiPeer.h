#pragma once

#include <QString>

class QTcpSocket;

// Who is at the other end of a connection on this machine, for the limits
// per peer: on loopback every peer has the same address, so the peer is the
// account that owns the other end's socket ("uid 1000"), as the kernel tells
// it; where it does not tell, the address.
class ApiPeer {
public:
    static QString Of(const QTcpSocket& socket);
};
