/*
 * Serves one client's socket: gathers bytes into a request, hands it to the handler, and writes
 * the answer. state_ goes from Reading to Handling and, once answered, back to Reading, or to
 * Closing when the connection is not kept; a handler may turn it into Streaming instead. One timer
 * serves all states, restarted with the time each allows. The handler may answer later through its
 * HttpReply, whose serial number ties it to its request, so an answer that comes too late is
 * dropped.
 */
#include "hub/HttpConnection.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

HttpReply::HttpReply(HttpConnection* connection, quint64 serial)
    : connection_(connection), serial_(serial) {}

void HttpReply::send(const HttpResponse& response) const {
    if (connection_) {
        connection_->respond(serial_, response);
    }
}

bool HttpReply::startStream() const {
    return connection_ && connection_->startStream(serial_);
}

HttpConnection::HttpConnection(QTcpSocket* socket, const Limits& limits, Handler handler,
                               QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits), handler_(std::move(handler)) {
    socket_->setParent(this);
    QHostAddress address = socket_->peerAddress();
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    // An IPv4 client seen through an IPv6 socket is written in plain IPv4 form, so it has the same
    // name either way.
    peer_ = v4 ? QHostAddress(ip4).toString() : address.toString();
    // What the kernel holds for us is bounded too: a client that sends
    // while we think waits in its own buffers.
    socket_->setReadBufferSize(limits_.maxHeaderBytes + limits_.maxBodyBytes);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::close);
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] { close(); });
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (state_ == State::Closing && socket_->bytesToWrite() == 0) {
            socket_->disconnectFromHost();
        }
    });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &HttpConnection::onTimeout);
    timer_.start(limits_.requestTimeoutMs);
    // Bytes that came before the connections above were made give no readyRead of their own.
    // Queued, so the handler does not run inside the constructor.
    if (socket_->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
    }
}

HttpConnection::~HttpConnection() = default;

// Ends the connection at once and drops unsent bytes. The flag is set before abort(), because
// abort() can emit disconnected, which leads back here; closed() is thus emitted once. Deletion is
// deferred, as callers further up the stack still use the object.
void HttpConnection::close() {
    if (closedEmitted_) {
        return;
    }
    closedEmitted_ = true;
    state_ = State::Closing;
    timer_.stop();
    socket_->abort();
    emit closed();
    deleteLater();
}

void HttpConnection::onTimeout() {
    if (state_ == State::Handling) {
        // Our own answer did not come: the client hears so, and we move on.
        fail(503, QStringLiteral("the hub did not answer in time"));
        return;
    }
    if (state_ == State::Reading && !buffer_.isEmpty()) {
        fail(408, QStringLiteral("the request did not arrive in time"));
        return;
    }
    // An idle client that has sent nothing is closed without an answer, and so is a closing one
    // whose last bytes did not leave in time.
    if (state_ != State::Streaming) {
        close();
    }
}

void HttpConnection::onReadyRead() {
    if (state_ == State::Closing) {
        return;
    }
    const qint64 room = qint64(limits_.maxHeaderBytes) + limits_.maxBodyBytes - buffer_.size();
    if (room <= 0) {
        // Sending on while we answer: more than one request's worth is no client of ours.
        if (state_ != State::Reading) {
            close();
        }
        return;
    }
    // Reads no more than room, so the buffer stays within one header and one body at their limits.
    // With limits of 10 and 100 and 30 bytes held, at most 80 are read.
    buffer_ += socket_->read(room);
    if (state_ == State::Streaming) {
        buffer_.clear();  // a stream's client has nothing to say
        return;
    }
    // While a request is being handled, new bytes just stay in the buffer, and write() queues
    // another call when the answer is out.
    if (state_ == State::Reading) {
        parse();
    }
}

// Answers with an error and ends the connection, since after a request that was not read to its
// end there is no telling where the next begins.
void HttpConnection::fail(int status, const QString& message) {
    state_ = State::Handling;
    write(HttpResponse::Error(status, message), false, false);
}

// Starts from the top each time bytes arrive and takes nothing out of the buffer until header and
// body are complete, so returning early while waiting is harmless. Each fail() must be followed by
// a return, or the refused request would still reach the handler.
void HttpConnection::parse() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer_.size() > limits_.maxHeaderBytes) {
            fail(431, QStringLiteral("the request's header is too large"));
        }
        return;
    }
    if (end > limits_.maxHeaderBytes) {
        fail(431, QStringLiteral("the request's header is too large"));
        return;
    }
    // Split at the line feed, so each line but the last still ends in a carriage return, which is
    // chopped below.
    const QList<QByteArray> lines = buffer_.left(end).split('\n');
    QByteArray requestLine = lines.first();
    if (requestLine.endsWith('\r')) {
        requestLine.chop(1);
    }
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
        // Three parts with another version, as in "GET / HTTP/2.0", give 505; any other shape
        // gives 400.
        fail(parts.size() == 3 ? 505 : 400, QStringLiteral("not an HTTP/1.1 request"));
        return;
    }
    HttpRequest request;
    request.method = parts[0];
    request.target = parts[1];
    request.peer = peer_;
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
        fail(405, QStringLiteral("only GET, HEAD and POST"));
        return;
    }
    if (request.target.size() > limits_.maxTargetBytes) {
        fail(414, QStringLiteral("the address is too long"));
        return;
    }
    if (!request.target.startsWith('/')) {
        fail(400, QStringLiteral("the address must begin with /"));
        return;
    }
    const bool http10 = parts[2] == "HTTP/1.0";
    if (lines.size() - 1 > limits_.maxHeaders) {
        fail(431, QStringLiteral("too many header lines"));
        return;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        const qsizetype colon = line.indexOf(':');
        // No folded lines and no names with spaces: they are how requests are smuggled.
        if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t') ||
            line.left(colon).contains(' ') || line.left(colon).contains('\t')) {
            fail(400, QStringLiteral("a header line cannot be read"));
            return;
        }
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (request.headers.contains(name)) {
            // Two lengths, hosts or credentials would leave open which one counts. Other repeated
            // headers are joined into one value, cookies with "; " as their own syntax has it.
            if (name == "content-length" || name == "host" || name == "authorization") {
                fail(400, QStringLiteral("a header that must be given once is given twice"));
                return;
            }
            request.headers[name] += (name == "cookie" ? "; " : ", ") + value;
        } else {
            request.headers.insert(name, value);
        }
    }
    // The body's end is found by Content-Length alone; a chunked body let through would be read as
    // the next request.
    if (request.headers.contains("transfer-encoding")) {
        fail(501, QStringLiteral("request bodies must have a Content-Length"));
        return;
    }
    qint64 length = 0;
    if (request.headers.contains("content-length")) {
        const QByteArray text = request.headers.value("content-length");
        // Twelve digits at most fit easily into 64 bits. Testing each character refuses "+5",
        // which toLongLong() would take.
        bool ok = !text.isEmpty() && text.size() <= 12;
        for (char c : text) {
            ok = ok && c >= '0' && c <= '9';
        }
        length = ok ? text.toLongLong(&ok) : -1;
        if (!ok || length < 0) {
            fail(400, QStringLiteral("the Content-Length cannot be read"));
            return;
        }
        if (length > limits_.maxBodyBytes) {
            fail(413, QStringLiteral("the request body is too large"));
            return;
        }
    } else if (request.method == "POST") {
        fail(411, QStringLiteral("a POST needs a Content-Length"));
        return;
    }
    // With end at 40 and a length of 10, the 4 bytes of the blank line make 54: at 50 bytes it
    // waits.
    if (buffer_.size() < end + 4 + length) {
        return;  // the body is still on its way, within the request's time
    }
    request.body = buffer_.mid(end + 4, length);
    // What remains is the start of the client's next request, if it sent one early.
    buffer_.remove(0, end + 4 + length);

    const QByteArray connection = request.header("connection").toLower();
    // HTTP/1.0 closes unless asked to stay, HTTP/1.1 stays unless asked to close.
    request.keepAlive = http10 ? connection.contains("keep-alive") : !connection.contains("close");
    ++requests_;
    if (requests_ >= limits_.maxRequests) {
        request.keepAlive = false;
    }
    const qsizetype q = request.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? request.target : request.target.left(q);
    // Decoded only after the cut at the question mark, so an encoded one stays in the path:
    // "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
    request.path = QUrl::fromPercentEncoding(rawPath);
    if (q >= 0) {
        request.query.setQuery(QString::fromUtf8(request.target.mid(q + 1)));
    }
    currentKeepAlive_ = request.keepAlive;
    currentHead_ = request.method == "HEAD";
    // State, timer and serial must be set before the handler runs: it may answer within the call,
    // and respond() checks both state and serial.
    state_ = State::Handling;
    timer_.start(limits_.handlerTimeoutMs);
    ++serial_;
    handler_(request, HttpReply(this, serial_));
}

// Sent with every answer and stream. Under this policy the browser refuses inline scripts and
// styles, so pages must load theirs as files from the hub.
QByteArray HttpConnection::SecurityHeaders() {
    return "Strict-Transport-Security: max-age=31536000\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
           "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
           "form-action 'self'\r\n";
}

void HttpConnection::write(const HttpResponse& r, bool headOnly, bool keepAlive) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' +
                     HttpResponse::ReasonPhrase(r.status) + "\r\n";
    out += SecurityHeaders();
    if (!r.contentType.isEmpty()) {
        out += "Content-Type: " + r.contentType + "\r\n";
    }
    for (const auto& h : r.headers) {
        // Our own values; a line end in one would split the response.
        if (h.first.contains('\n') || h.first.contains('\r') || h.second.contains('\n') ||
            h.second.contains('\r')) {
            continue;
        }
        out += h.first + ": " + h.second + "\r\n";
    }
    // The body's size even for HEAD, where the body itself is left out.
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!headOnly) {
        out += r.body;
    }
    socket_->write(out);
    if (!keepAlive) {
        state_ = State::Closing;
        timer_.start(5000);  // the last bytes get a little while, then it goes
        // With nothing left to send, no further bytesWritten will come to do this.
        if (socket_->bytesToWrite() == 0) {
            socket_->disconnectFromHost();
        }
        return;
    }
    // A client that asks but does not read its answers would otherwise pile them up in memory.
    if (socket_->bytesToWrite() > limits_.maxUnsentBytes) {
        close();
        return;
    }
    state_ = State::Reading;
    timer_.start(buffer_.isEmpty() ? limits_.idleTimeoutMs : limits_.requestTimeoutMs);
    if (!buffer_.isEmpty() || socket_->bytesAvailable() > 0) {
        // Queued, so that many requests sent at once are handled one after another from the event
        // loop rather than nested in each other's calls.
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
    }
}

void HttpConnection::respond(quint64 serial, const HttpResponse& response) {
    if (serial != serial_ || state_ != State::Handling) {
        return;  // answered already (in time or by the time-out)
    }
    write(response, currentHead_, currentKeepAlive_);
}

// Turns the current request into an event stream. No length is sent, so the end of the connection
// ends the stream, and the timer stops because a stream may stay quiet for long. A later respond()
// for this request does nothing.
bool HttpConnection::startStream(quint64 serial) {
    if (serial != serial_ || state_ != State::Handling) {
        return false;
    }
    state_ = State::Streaming;
    timer_.stop();
    QByteArray out = "HTTP/1.1 200 OK\r\n" + SecurityHeaders() +
                     "Content-Type: text/event-stream; charset=utf-8\r\n"
                     "Cache-Control: no-store\r\n"
                     "Connection: close\r\n\r\n";
    socket_->write(out);
    return true;
}

bool HttpConnection::writeStream(const QByteArray& data) {
    if (state_ != State::Streaming) {
        return false;
    }
    // A reader too slow for the stream is cut off rather than buffered without end: with a limit
    // of 1000 and 900 unsent, 100 more bytes pass and 101 close it.
    if (socket_->bytesToWrite() + data.size() > limits_.maxUnsentStreamBytes) {
        close();
        return false;
    }
    socket_->write(data);
    return true;
}
