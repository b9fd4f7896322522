#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "hub/AlertRules.h"

// One mail to an SMTP relay, encrypted before anything but the greeting
// crosses: STARTTLS (refused if the relay does not offer it) or TLS from the
// first byte; AUTH PLAIN only inside TLS. Calls `done` once, with why not.
class SmtpClient : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(bool ok, const QString& error)>;

    SmtpClient(const AlertRules::Smtp& smtp, QObject* parent = nullptr);

    void send(const QStringList& to, const QString& subject, const QString& body, Done done);

    // Header text without line ends, so nothing a node sends becomes a header.
    static QString OneLine(const QString& text);
    // The body's lines with CR LF ends and dot-stuffing.
    static QByteArray DataOf(const QByteArray& message);

private:
    enum class Step {
        Greeting,
        Ehlo,
        StartTls,
        EhloTls,
        Auth,
        MailFrom,
        RcptTo,
        Data,
        Body,
        Quit,
        Done
    };
    void onReadyRead();
    void onReply(int code, const QByteArray& text);
    void command(const QByteArray& line);
    void finish(bool ok, const QString& error);

    AlertRules::Smtp smtp_;
    QSslSocket socket_;
    QTimer timer_;
    QByteArray buffer_;
    QByteArray replyText_;
    Step step_ = Step::Greeting;
    QStringList to_;
    int nextRecipient_ = 0;
    QByteArray message_;
    Done done_;
};
