#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

#include "hub/HttpMessage.h"

class QTcpSocket;
class HttpConnection;

// The way back to the client for one request, which may be answered later
// (a node's reply): answering a connection that has gone does nothing.
class HttpReply {
public:
    HttpReply() = default;
    HttpReply(HttpConnection* connection, quint64 serial);
    void send(const HttpResponse& response) const;
    // Turns the connection into an event stream (text/event-stream); false when it has gone.
    bool startStream() const;
    HttpConnection* connection() const { return connection_.data(); }

private:
    QPointer<HttpConnection> connection_;
    quint64 serial_ = 0;
};

// One client of the hub's web server over TLS. It reads one request at a
// time into bounded buffers, hands it on, and reads the next only after the
// answer: a client that sends too much, too slowly or never reads what it
// is sent is closed.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int maxHeaderBytes = 16 * 1024;
        int maxBodyBytes = 64 * 1024;
        int maxHeaders = 64;
        int maxTargetBytes = 4096;
        int requestTimeoutMs =
            10'000;                  // from the first byte (or the connection) to the whole request
        int idleTimeoutMs = 30'000;  // between requests on a kept connection
        int handlerTimeoutMs = 30'000;  // waiting for our own answer
        int maxRequests = 1000;         // on one connection
        qint64 maxUnsentBytes = 4 * 1024 * 1024;
        qint64 maxUnsentStreamBytes = 1024 * 1024;
    };
    using Handler = std::function<void(const HttpRequest&, const HttpReply&)>;

    HttpConnection(QTcpSocket* socket, const Limits& limits, Handler handler,
                   QObject* parent = nullptr);
    ~HttpConnection() override;

    void respond(quint64 serial, const HttpResponse& response);
    bool startStream(quint64 serial);
    // false (and the connection closes) when the client does not keep up.
    bool writeStream(const QByteArray& data);
    bool isStreaming() const { return state_ == State::Streaming; }
    QString peer() const { return peer_; }
    void close();

signals:
    void closed();

private:
    enum class State { Reading, Handling, Streaming, Closing };

    void onReadyRead();
    void onTimeout();
    void parse();
    void fail(int status, const QString& message);
    void write(const HttpResponse& response, bool headOnly, bool keepAlive);
    static QByteArray SecurityHeaders();

    QTcpSocket* socket_;
    Limits limits_;
    Handler handler_;
    QString peer_;
    QByteArray buffer_;
    QTimer timer_;
    State state_ = State::Reading;
    quint64 serial_ = 0;
    int requests_ = 0;
    bool currentKeepAlive_ = true;
    bool currentHead_ = false;
    bool closedEmitted_ = false;
};
