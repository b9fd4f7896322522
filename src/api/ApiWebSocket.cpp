/*
 * Runs the server's end of a WebSocket as a small state machine fed by the socket's signals. Bytes
 * collect in m_in; first they must form an HTTP upgrade request, which is accepted or refused,
 * then they are cut into frames, fragments are joined in m_message, and finished texts leave
 * through TextReceived. Outgoing frames pass through WriteFrame, which bounds the unsent queue.
 * Breaches, refusals and the peer's close frame end in Discard, which lets queued bytes go out and
 * drops further input. One timer, m_deadline, limits the handshake and later the close. Finish
 * marks the end and emits Disconnected.
 */
#include "api/ApiWebSocket.h"

#include <QCryptographicHash>
#include <QHash>
#include <QStringDecoder>
#include <QTcpSocket>
#include <algorithm>

#include "api/ApiLog.h"

namespace {

// Bit 0x8 separates control frames (close, ping, pong) from data frames; ReadFrames relies on it.
constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

// The largest frame header: two bytes, eight of length, four of mask.
constexpr qint64 kMaxFrameHeader = 14;
// What a read takes from the socket at a time; the socket itself holds no more.
constexpr qint64 kReadChunk = 16 * 1024;

// Looks for a whole item in a comma-separated header value, ignoring case and blanks: "keep-alive,
// Upgrade" holds "upgrade", "upgrades" does not.
bool HasToken(const QByteArray& list, const QByteArray& token) {
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Codes a close frame may carry. 1005 and 1006, for instance, are reserved for local reporting and
// must not appear on the wire.
bool ValidCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

ApiWebSocket::ApiWebSocket(QTcpSocket* socket, OriginRule allowed, const IClock& clock,
                           int handshakeTimeoutMs, QObject* parent)
    : QObject(parent), m_socket(socket), m_allowed(std::move(allowed)), m_clock(clock) {
    m_socket->setParent(this);
    // Qt's buffer for what arrives stays small: what we do not take waits in
    // the kernel, and the peer then waits too.
    m_socket->setReadBufferSize(kReadChunk);
    // The bucket starts full, so its refill has to count from now and not from the clock's zero.
    m_controlAt = m_clock.SteadySeconds();
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        qCInfo(lcApi) << "connection from port" << PeerPort()
                      << (m_state == State::Handshake ? "did not complete its handshake in time"
                                                      : "did not close in time")
                      << "; aborted";
        Abort();
    });
    m_deadline.start(handshakeTimeoutMs);
    connect(m_socket, &QTcpSocket::readyRead, this, &ApiWebSocket::OnReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ApiWebSocket::OnBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &ApiWebSocket::OnDisconnected);
    // A disconnect or data that came before the connects above raised its signal unheard. The zero
    // timers make up for it from the event loop, after the creator has had a chance to connect to
    // our signals.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        QTimer::singleShot(0, this, &ApiWebSocket::Finish);
    else if (m_socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &ApiWebSocket::OnReadyRead);
}

// The socket's signals are cut first, since abort() can emit disconnected, which would call back
// into an object being destroyed. Hence Disconnected is not emitted from here.
ApiWebSocket::~ApiWebSocket() {
    m_socket->disconnect(this);
    // A last close frame goes out if the kernel takes it at once; nothing waits.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->flush();
    m_socket->abort();
}

QHostAddress ApiWebSocket::PeerAddress() const {
    return m_socket->peerAddress();
}

quint16 ApiWebSocket::PeerPort() const {
    return m_socket->peerPort();
}

qintptr ApiWebSocket::Descriptor() const {
    return m_socket->socketDescriptor();
}

qint64 ApiWebSocket::BytesToWrite() const {
    return m_socket->bytesToWrite();
}

// Outside Open the text is dropped without notice. An overfull queue makes WriteFrame abort, so
// Disconnected can be emitted before this returns.
void ApiWebSocket::SendText(const QByteArray& utf8) {
    if (m_state == State::Open)
        WriteFrame(kOpText, utf8);
}

// Starts the closing handshake; a second call does nothing. Before the upgrade there is no
// WebSocket to send a close frame on, so the connection is aborted instead.
void ApiWebSocket::Close(quint16 code, const QString& reason) {
    if (m_finished || m_state == State::Closing)
        return;
    if (m_state == State::Handshake) {
        Abort();
        return;
    }
    // The code goes first, high byte first: 1000 is 0x03E8 and becomes 03 E8.
    QByteArray payload;
    payload.append(static_cast<char>(code >> 8));
    payload.append(static_cast<char>(code & 0xFF));
    // A control frame carries at most 125 bytes; cut only between characters.
    QByteArray text = reason.toUtf8();
    // Two of the 125 bytes hold the code, which leaves 123. text[cut] is the first byte dropped;
    // while it is a UTF-8 continuation byte, the cut moves back. With a three-byte character at
    // 122 to 124, cut goes from 123 to 122 and the whole character is left out.
    if (text.size() > 123) {
        qsizetype cut = 123;
        while (cut > 0 && (static_cast<quint8>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.truncate(cut);
    }
    payload += text;
    WriteFrame(kOpClose, payload);
    m_state = State::Closing;
    StartClosingTimer();
}

void ApiWebSocket::Abort() {
    if (m_finished)
        return;
    // abort() can emit disconnected at once and so reach Finish through OnDisconnected; the call
    // below then returns at m_finished.
    m_socket->abort();
    Finish();
}

// Reads until the socket is empty, taking no more than m_in may hold: 8192 bytes in the handshake,
// later 65536 + 14, the largest frame. With 8000 handshake bytes buffered, room is 192. It is at
// least 1, because a read of 0 bytes would look like an empty socket and end the loop.
void ApiWebSocket::OnReadyRead() {
    while (!m_finished) {
        const qint64 limit =
            m_state == State::Handshake ? kMaxHandshakeBytes : kMaxMessageBytes + kMaxFrameHeader;
        const qint64 room = std::min(kReadChunk, std::max<qint64>(limit - m_in.size(), 1));
        const QByteArray chunk = m_socket->read(room);
        if (chunk.isEmpty())
            return;
        if (m_discarding)
            continue;  // after a failure or a refusal: read and forget
        m_in += chunk;
        // False means either incomplete or refused; after a refusal m_discarding drops the rest.
        // On success, bytes that followed the request are already in m_in and are read as frames
        // right away.
        if (m_state == State::Handshake && !ReadHandshake())
            continue;
        ReadFrames();
    }
}

// Returns true only once the 101 answer is written and the state is Open. Until the blank line
// arrives, m_in is left as it is and searched again on the next read.
bool ApiWebSocket::ReadHandshake() {
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() >= kMaxHandshakeBytes)
            Refuse("431 Request Header Fields Too Large");
        return false;
    }
    // Splitting at \n leaves a \r on the lines, which trimmed() removes below. What follows the
    // blank line stays in m_in for ReadFrames.
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    m_in.remove(0, end + 4);

    // The request line must have exactly three parts, as in "GET / HTTP/1.1"; the path is not
    // looked at.
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3 || request[0] != "GET" || request[2] != "HTTP/1.1") {
        Refuse("400 Bad Request");
        return false;
    }
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            Refuse("400 Bad Request");
            return false;
        }
        // Names are lowercased, as HTTP ignores their case, and repeated headers are joined into
        // one list. A header meant to be single thus fails its check when doubled: two versions
        // give "13, 13", which is not "13".
        QByteArray& value = headers[line.left(colon).trimmed().toLower()];
        if (!value.isEmpty())
            value += ", ";
        value += line.mid(colon + 1).trimmed();
    }
    if (headers.value("sec-websocket-version") != "13") {
        Refuse("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        return false;
    }
    // The key must be strict Base64 for 16 bytes. Without the abort option, foreign characters
    // would be skipped instead of refused.
    const auto key = QByteArray::fromBase64Encoding(headers.value("sec-websocket-key"),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!headers.contains("host") || !HasToken(headers.value("upgrade"), "websocket") ||
        !HasToken(headers.value("connection"), "upgrade") || !key || key.decoded.size() != 16) {
        Refuse("400 Bad Request");
        return false;
    }
    // Browsers send Origin with a WebSocket request; a request without one is not put to m_allowed
    // and leaves m_origin empty.
    m_origin = QString::fromUtf8(headers.value("origin"));
    if (headers.contains("origin") && !m_allowed(m_origin)) {
        qCInfo(lcApi) << "refused a page from" << m_origin;
        Refuse("403 Forbidden");
        return false;
    }
    // The hash covers the key as sent, still in Base64, followed by the fixed string the WebSocket
    // protocol prescribes.
    const QByteArray accept = QCryptographicHash::hash(headers.value("sec-websocket-key") +
                                                           "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    m_socket->write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
    // The 101 answer is queued and the state is Open before the signal, so a slot may call
    // SendText at once and its frame follows the answer.
    m_state = State::Open;
    m_deadline.stop();
    emit Opened();
    return true;
}

// Answers in plain HTTP, since no frames may be sent before the upgrade. Each extra header must
// bring its own \r\n.
void ApiWebSocket::Refuse(const QByteArray& status, const QByteArray& extraHeaders) {
    m_socket->write("HTTP/1.1 " + status + "\r\n" + extraHeaders +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
    Discard();
}

// Close has to come before Discard, which sets Closing and would keep the close frame from being
// sent. When the state is already Closing, no second close frame is sent.
void ApiWebSocket::Fail(quint16 code, const char* why) {
    qCInfo(lcApi) << "connection from port" << PeerPort() << "closed:" << why;
    if (m_state == State::Open)
        Close(code, QString::fromLatin1(why));
    m_message.clear();
    Discard();
}

void ApiWebSocket::Discard() {
    // Whatever comes now is read and forgotten until the socket is gone.
    m_state = State::Closing;
    m_discarding = true;
    m_in.clear();
    // Unsent bytes still go out before the socket closes, so a close frame or HTTP answer written
    // just before is not lost. The deadline below bounds that wait.
    m_socket->disconnectFromHost();
    StartClosingTimer();
}

// Takes whole frames off m_in. A frame still incomplete stays there, and its header is read again
// when more bytes arrive.
void ApiWebSocket::ReadFrames() {
    qsizetype at = 0;  // taken apart so far; removed from m_in once at the end
    const auto byte = [this, &at](qsizetype i) { return static_cast<quint8>(m_in[at + i]); };
    // After our own Close the state is Closing but m_discarding is still false, so parsing goes on
    // and can find the peer's close frame.
    while (!m_finished && !m_discarding && m_in.size() - at >= 2) {
        const qsizetype left = m_in.size() - at;
        const bool final = byte(0) & 0x80;
        const int opcode = byte(0) & 0x0F;
        quint64 length = byte(1) & 0x7F;
        qsizetype header = 2;
        // 126 and 127 announce a length of two or eight bytes, high byte first. The start 81 FE 01
        // 00 is a final text frame of 256 bytes; with its 4-byte header and 4-byte mask it takes
        // 264.
        if (length == 126) {
            if (left < 4)
                break;
            length = (quint64(byte(2)) << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (left < 10)
                break;
            length = 0;
            for (qsizetype i = 2; i < 10; ++i)
                length = (length << 8) | byte(i);
            header = 10;
        }
        // These checks need just the header, so a breach is refused before its payload is waited
        // for. The reserved bits belong to extensions, and the handshake agrees to none.
        if (byte(0) & 0x70)
            return Fail(kCloseProtocolError, "reserved bits set");
        if (!(byte(1) & 0x80))
            return Fail(kCloseProtocolError, "a client must mask every frame");
        if (opcode & 0x8) {
            if (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong)
                return Fail(kCloseProtocolError, "unknown control frame");
            if (!final || length > 125)
                return Fail(kCloseProtocolError, "control frames are single and short");
        } else {
            if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary)
                return Fail(kCloseProtocolError, "unknown data frame");
            // A continuation needs a message under way, and a new data frame needs none: a second
            // text frame before the first message has ended fails here.
            if ((opcode == kOpContinuation) != (m_messageOpcode >= 0))
                return Fail(kCloseProtocolError, "fragments out of order");
            if (opcode == kOpBinary || (opcode == kOpContinuation && m_messageOpcode == kOpBinary))
                return Fail(kCloseUnsupportedData, "send JSON-RPC requests as text messages");
            // The limit covers the sum of the fragments: with 60000 bytes held, 5536 more are
            // accepted. Subtracting avoids the overflow that adding a 64-bit length could cause,
            // and it makes the casts below fit.
            if (length > quint64(kMaxMessageBytes - m_message.size()))
                return Fail(kCloseTooBig, "a message may have at most 64 KiB");
        }
        const qsizetype size = header + 4 + static_cast<qsizetype>(length);
        if (left < size)
            break;
        const char* mask = m_in.constData() + at + header;
        // A copy is unmasked, so m_in and the mask in it stay unchanged.
        QByteArray payload = m_in.mid(at + header + 4, static_cast<qsizetype>(length));
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        at += size;

        if (opcode == kOpClose)
            return OnClose(payload);
        // Control frames may come between the fragments of a message, so m_message and
        // m_messageOpcode are not touched. Pongs spend tokens too but are otherwise ignored.
        if (opcode == kOpPing || opcode == kOpPong) {
            if (!TakeControlToken())
                return Fail(kClosePolicyViolated, "too many control frames");
            if (opcode == kOpPing && m_state == State::Open) {
                // Unanswered pings are answered by one pong for the latest.
                m_pendingPong = payload;
                m_pongWaiting = true;
                SendPendingPong();
            }
            continue;
        }
        if (opcode != kOpContinuation)
            m_messageOpcode = opcode;
        m_message += payload;
        if (!final)
            continue;
        QByteArray message;
        // The message is moved out and the opcode reset before the signal, so the next frame
        // starts a new message.
        message.swap(m_message);
        m_messageOpcode = -1;
        if (m_state != State::Open)
            continue;  // closing: what comes now is not carried out
        // Decoded only when complete, since a character may be split between two fragments.
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8(message);
        if (utf8.hasError())
            return Fail(kCloseInvalidPayload, "text messages must be UTF-8");
        emit TextReceived(text);
    }
    if (!m_discarding)
        m_in.remove(0, at);
}

// Answers the peer's close by echoing its code: 03 E8 gives 1000, and an empty payload counts as
// 1000. A lone byte or a code not allowed on the wire is answered with 1002. If we closed first,
// this is the peer's answer and no frame is sent.
void ApiWebSocket::OnClose(const QByteArray& payload) {
    const int code = payload.size() >= 2
                         ? (static_cast<quint8>(payload[0]) << 8) | static_cast<quint8>(payload[1])
                         : kCloseNormal;
    if (m_state == State::Open) {
        if (payload.size() == 1 || (payload.size() >= 2 && !ValidCloseCode(code)))
            Close(kCloseProtocolError, QStringLiteral("invalid close frame"));
        else
            Close(static_cast<quint16>(code), {});
    }
    // The server ends the TCP connection once both sides have closed.
    Discard();
}

// A bucket of 20 tokens refilled by elapsed time: 20 frames at once empty it and a 21st is
// refused, while half a second later 5 tokens are back. The cap keeps a long silence from saving
// up more.
bool ApiWebSocket::TakeControlToken() {
    const double now = m_clock.SteadySeconds();
    m_controlBucket = std::min(kControlBurst, m_controlBucket + (now - m_controlAt) * kControlRate);
    m_controlAt = now;
    if (m_controlBucket < 1)
        return false;
    m_controlBucket -= 1;
    return true;
}

// Writes the payload as one final, unmasked frame, as a server must.
void ApiWebSocket::WriteFrame(int opcode, const QByteArray& payload) {
    if (m_finished || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray frame;
    frame.reserve(payload.size() + 10);
    frame.append(static_cast<char>(0x80 | opcode));
    const qsizetype size = payload.size();
    // The shortest length form that fits is used: 300 is written as 126, 01, 2C.
    if (size < 126) {
        frame.append(static_cast<char>(size));
    } else if (size < 65536) {
        frame.append(static_cast<char>(126));
        frame.append(static_cast<char>(size >> 8));
        frame.append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((quint64(size) >> shift) & 0xFF));
    }
    frame += payload;
    // Counts what is already queued plus this frame, header included. Abort emits Disconnected
    // from within this call, so callers have to check the state afterwards.
    if (m_socket->bytesToWrite() + frame.size() > kMaxUnsentBytes) {
        qCWarning(lcApi) << "connection from port" << PeerPort()
                         << "does not read what it is sent; aborted";
        Abort();
        return;
    }
    m_socket->write(frame);
}

// Runs when a ping arrives and again whenever bytes leave the socket, so a pong held back goes out
// once there is room. The flag is separate because a ping may have an empty payload.
void ApiWebSocket::SendPendingPong() {
    if (!m_pongWaiting || m_state != State::Open || m_socket->bytesToWrite() >= kPongRoom)
        return;
    m_pongWaiting = false;
    QByteArray payload;
    payload.swap(m_pendingPong);
    WriteFrame(kOpPong, payload);
}

void ApiWebSocket::OnBytesWritten() {
    // The waiting pong goes first, before slots of BytesWritten can fill the room again.
    SendPendingPong();
    emit BytesWritten();
}

// Restarts the timer, so a Discard after Close gets the full time again. A finished connection
// must not arm it, as Close and Discard can arrive here after an abort.
void ApiWebSocket::StartClosingTimer() {
    if (!m_finished)
        m_deadline.start(kClosingTimeoutMs);
}

void ApiWebSocket::OnDisconnected() {
    Finish();
}

// Reached from several paths, but m_finished lets just the first through. The signal comes last,
// when the buffers are empty and the timer is stopped. Nothing here deletes the object; that is
// left to its owner.
void ApiWebSocket::Finish() {
    if (m_finished)
        return;
    m_finished = true;
    m_state = State::Closed;
    m_deadline.stop();
    m_in.clear();
    m_message.clear();
    m_pendingPong.clear();
    emit Disconnected();
}
