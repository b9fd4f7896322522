#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "settings/IClock.h"

class QTcpSocket;

// The server's side of one WebSocket on one TCP socket, with nothing left
// unbounded: the handshake request, one incoming message, the bytes not yet
// sent. Pings are answered only while the peer reads what it is sent (the
// latest one stands for those before it) and at a bounded rate; unmasked
// frames, like any other breach of the protocol, close the connection; a
// handshake or a close that takes too long ends with an abort.
class ApiWebSocket : public QObject {
    Q_OBJECT

public:
    enum class State { Handshake, Open, Closing, Closed };

    static constexpr quint16 kCloseNormal = 1000;
    static constexpr quint16 kCloseGoingAway = 1001;
    static constexpr quint16 kCloseProtocolError = 1002;
    static constexpr quint16 kCloseUnsupportedData = 1003;
    static constexpr quint16 kCloseInvalidPayload = 1007;
    static constexpr quint16 kClosePolicyViolated = 1008;
    static constexpr quint16 kCloseTooBig = 1009;

    static constexpr qint64 kMaxHandshakeBytes = 8 * 1024;
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    // Bytes handed to the socket and not yet sent: pongs wait above kPongRoom,
    // and whatever would pass kMaxUnsentBytes aborts the connection.
    static constexpr qint64 kPongRoom = 64 * 1024;
    static constexpr qint64 kMaxUnsentBytes = 1024 * 1024;
    // Control frames (ping, pong) a peer may send: a bucket of kControlBurst
    // refilled at kControlRate a second.
    static constexpr double kControlRate = 10;
    static constexpr double kControlBurst = 20;
    // A close (ours or the peer's, or a refused handshake) that has not ended
    // the TCP connection after this long is aborted.
    static constexpr int kClosingTimeoutMs = 3000;

    using OriginRule = std::function<bool(const QString& origin)>;

    // Takes the socket over. The handshake must be complete within
    // handshakeTimeoutMs, or the connection is aborted.
    ApiWebSocket(QTcpSocket* socket, OriginRule allowed, const IClock& clock,
                 int handshakeTimeoutMs, QObject* parent = nullptr);
    ~ApiWebSocket() override;

    State GetState() const { return m_state; }
    QString Origin() const { return m_origin; }
    QHostAddress PeerAddress() const;
    quint16 PeerPort() const;
    qintptr Descriptor() const;
    qint64 BytesToWrite() const;

    void SendText(const QByteArray& utf8);
    // Sends a close frame; the peer's answer (or the time-out) ends the connection.
    void Close(quint16 code, const QString& reason);
    void Abort();

signals:
    void Opened();
    void TextReceived(const QString& text);
    void BytesWritten();
    // Once, whatever ended the connection.
    void Disconnected();

private:
    void OnReadyRead();
    void OnBytesWritten();
    void OnDisconnected();
    bool ReadHandshake();
    void ReadFrames();
    void Refuse(const QByteArray& status, const QByteArray& extraHeaders = {});
    void Fail(quint16 code, const char* why);
    void Discard();
    void OnClose(const QByteArray& payload);
    bool TakeControlToken();
    void WriteFrame(int opcode, const QByteArray& payload);
    void SendPendingPong();
    void StartClosingTimer();
    void Finish();

    QTcpSocket* m_socket;
    OriginRule m_allowed;
    const IClock& m_clock;
    State m_state = State::Handshake;
    bool m_finished = false;
    bool m_discarding = false;
    QString m_origin;
    QTimer m_deadline;  // the handshake's, then the close's

    QByteArray m_in;  // received and not yet taken apart
    QByteArray m_message;
    int m_messageOpcode = -1;  // -1: no fragmented message under way

    QByteArray m_pendingPong;
    bool m_pongWaiting = false;
    double m_controlBucket = kControlBurst;
    double m_controlAt = 0;
};
