/*
 * Drives a WebSocket server from a test with calls that look blocking but keep the event loop
 * running. Incoming messages are sorted into two lists as they arrive, and the waiting methods
 * poll those lists every 10 ms until a match, a close or the timeout. Open must succeed before
 * anything is sent.
 */
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

// A real WebSocket client on loopback that keeps answers and notifications apart.
class ApiTestClient : public QObject {
    Q_OBJECT

public:
    explicit ApiTestClient(const QString& origin = {}) : socket(origin) {
        connect(&socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            // A message with a "method" member is a notification. Text that is not a JSON object
            // becomes an empty object and lands among the answers.
            if (o.contains(u"method"))
                notifications.append(o);
            else
                answers.append(o);
        });
        connect(&socket, &QWebSocket::disconnected, this, [this] { closed = true; });
    }

    bool Open(quint16 port, const QString& host = QStringLiteral("127.0.0.1")) {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QSignalSpy disconnected(&socket, &QWebSocket::disconnected);
        socket.open(QUrl(QStringLiteral("ws://%1:%2/").arg(host).arg(port)));
        // Waits at most 100 times 50 ms, about 5 s; a disconnect ends it early.
        for (int i = 0; i < 100 && connected.isEmpty() && disconnected.isEmpty(); ++i)
            connected.wait(50);
        return !connected.isEmpty();
    }

    void SendText(const QString& text) { socket.sendTextMessage(text); }

    // Sends a request and waits for the answer with its id.
    QJsonObject Call(const QString& method, const QJsonObject& params = {}) {
        // Ids rise from 1, so a late answer to an earlier call cannot match this one.
        const int id = m_nextId++;
        QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.isEmpty())
            request.insert(QStringLiteral("params"), params);
        SendText(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
        return WaitAnswer(id);
    }

    QJsonObject WaitAnswer(const QJsonValue& id, int timeoutMs = 5000) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            for (qsizetype i = 0; i < answers.size(); ++i) {
                if (answers[i].value(u"id") == id)
                    return answers.takeAt(i);
            }
            // Checked after the search, so an answer already received is still returned once the
            // socket has closed. Other answers stay queued.
            if (closed)
                break;
            QTest::qWait(10);
        }
        return {};
    }

    // Sends raw text and waits for the next answer (any id).
    QJsonObject Raw(const QString& text, int timeoutMs = 5000) {
        // Leftover answers would otherwise be taken for the reply to this text.
        answers.clear();
        SendText(text);
        for (int waited = 0; waited <= timeoutMs && answers.isEmpty() && !closed; waited += 10)
            QTest::qWait(10);
        if (answers.isEmpty())
            QTest::qWait(20);  // an answer sent just before the close
        return answers.isEmpty() ? QJsonObject{} : answers.takeFirst();
    }

    bool WaitClosed(int timeoutMs = 5000) {
        for (int waited = 0; waited <= timeoutMs && !closed; waited += 10)
            QTest::qWait(10);
        return closed;
    }

    QWebSocket socket;
    QList<QJsonObject> answers;
    QList<QJsonObject> notifications;
    bool closed = false;

private:
    int m_nextId = 1;
};
