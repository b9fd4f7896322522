/*
 * Sends one mail by walking step_ through the SMTP dialogue. send() builds the whole message and
 * connects; from then on the socket's signals drive the work: onReadyRead() cuts the input into
 * complete replies, and onReply() checks each against the step it answers and sends the next
 * command. Success and failure both go through finish(), which stops the timer, closes the
 * connection and calls the callback.
 */
#include "hub/SmtpClient.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUuid>

SmtpClient::SmtpClient(const AlertRules::Smtp& smtp, QObject* parent)
    : QObject(parent), smtp_(smtp) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this,
            [this] { finish(false, QStringLiteral("the relay took too long")); });
    connect(&socket_, &QSslSocket::readyRead, this, &SmtpClient::onReadyRead);
    // Once the mail is taken, a relay that simply closes the connection is no longer a failure.
    connect(&socket_, &QSslSocket::errorOccurred, this, [this] {
        if (step_ != Step::Done && step_ != Step::Quit) {
            finish(false, socket_.errorString());
        }
    });
    // Speaks only on the STARTTLS path. With implicit TLS the step is still Greeting when
    // encryption is up, and the relay has the first word.
    connect(&socket_, &QSslSocket::encrypted, this, [this] {
        if (step_ == Step::StartTls) {
            step_ = Step::EhloTls;
            command("EHLO " + smtp_.helo.toUtf8());
        }
    });
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!smtp_.caFile.isEmpty()) {
        // Replaces the default CA list rather than adding to it: with a caFile set, only its
        // certificates vouch for the relay.
        tls.setCaCertificates(QSslCertificate::fromPath(smtp_.caFile, QSsl::Pem));
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket_.setSslConfiguration(tls);
}

QString SmtpClient::OneLine(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return out.left(200);
}

// The message "a\n.b" becomes "a\r\n..b\r\n.\r\n". Doubling a leading dot keeps a line of the text
// from ending the mail early; the last dot is added after the loop so that it stays single. Line
// ends of either kind come out as CR LF, because a trailing CR is cut before the new end is added.
QByteArray SmtpClient::DataOf(const QByteArray& message) {
    QByteArray out;
    for (QByteArray line : message.split('\n')) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.startsWith('.')) {
            line.prepend('.');
        }
        out += line + "\r\n";
    }
    return out + ".\r\n";
}

void SmtpClient::send(const QStringList& to, const QString& subject, const QString& body,
                      Done done) {
    to_ = to;
    done_ = std::move(done);
    // The C locale keeps day and month names English whatever the host's language; the fixed +0000
    // is right only because the time is taken in UTC.
    const QString date = QLocale::c().toString(QDateTime::currentDateTimeUtc(),
                                               QStringLiteral("ddd, dd MMM yyyy hh:mm:ss '+0000'"));
    const QString domain = smtp_.from.section(QLatin1Char('@'), 1);
    QByteArray m;
    m += "Date: " + date.toUtf8() + "\r\n";
    m += "From: " + smtp_.from.toUtf8() + "\r\n";
    m += "To: " + to.join(QStringLiteral(", ")).toUtf8() + "\r\n";
    // Encoded so any text of a node's stays one header.
    m += "Subject: =?UTF-8?B?" + OneLine(subject).toUtf8().toBase64() + "?=\r\n";
    m += "Message-ID: <" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8() + '@' +
         domain.toUtf8() + ">\r\n";
    m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\nAuto-Submitted: auto-generated\r\n\r\n";
    m += body.toUtf8();
    message_ = DataOf(m);
    // One limit for the whole exchange, connecting included; it is not started again with each
    // reply.
    timer_.start(smtp_.timeoutSeconds * 1000);
    if (smtp_.implicitTls) {
        step_ = Step::Greeting;
        socket_.connectToHostEncrypted(smtp_.host, quint16(smtp_.port));
    } else {
        step_ = Step::Greeting;
        socket_.connectToHost(smtp_.host, quint16(smtp_.port));
    }
}

void SmtpClient::command(const QByteArray& line) {
    socket_.write(line + "\r\n");
}

void SmtpClient::onReadyRead() {
    buffer_ += socket_.readAll();
    // Checked before any line is cut off, so a relay that never ends its line cannot grow the
    // buffer without bound.
    if (buffer_.size() > 64 * 1024) {
        finish(false, QStringLiteral("the relay says too much"));
        return;
    }
    qsizetype end = 0;
    // A read may end in the middle of a line; the rest stays in buffer_ until its CR LF arrives.
    while ((end = buffer_.indexOf("\r\n")) >= 0) {
        const QByteArray line = buffer_.left(end);
        buffer_.remove(0, end + 2);
        if (line.size() < 3) {
            finish(false, QStringLiteral("the relay's reply cannot be read"));
            return;
        }
        // The replies "250-STARTTLS" and "250 HELP" gather as "STARTTLS\nHELP\n": the hyphen says
        // more follows, and only the last line's code counts. A bare "250" is a complete reply
        // with empty text. A code that is no number becomes 0, which fails each check in
        // onReply().
        replyText_ += line.mid(4) + '\n';
        if (line.size() > 3 && line[3] == '-') {
            continue;  // more lines of the same reply
        }
        const int code = line.left(3).toInt();
        const QByteArray text = replyText_;
        replyText_.clear();
        onReply(code, text);
        if (step_ == Step::Done) {
            return;
        }
    }
}

void SmtpClient::onReply(int code, const QByteArray& text) {
    // Only the first digit has to agree, so 251 passes where 250 is expected and 550 does not. On
    // a mismatch finish() has already run, and the caller must return without sending anything
    // more.
    auto expect = [&](int wanted) {
        if (code / 100 != wanted / 100) {
            finish(false, QStringLiteral("the relay answered %1 %2")
                              .arg(code)
                              .arg(QString::fromUtf8(text.trimmed())));
            return false;
        }
        return true;
    };
    switch (step_) {
        case Step::Greeting:
            if (!expect(220))
                return;
            // With implicit TLS the line is encrypted already, so the two steps that ask for
            // STARTTLS are skipped.
            step_ = smtp_.implicitTls ? Step::EhloTls : Step::Ehlo;
            command("EHLO " + smtp_.helo.toUtf8());
            break;
        case Step::Ehlo:
            if (!expect(250))
                return;
            if (!text.toUpper().contains("STARTTLS")) {
                finish(false, QStringLiteral(
                                  "the relay does not offer STARTTLS; no mail goes unencrypted"));
                return;
            }
            step_ = Step::StartTls;
            command("STARTTLS");
            break;
        case Step::StartTls:
            if (!expect(220))
                return;
            // step_ stays StartTls on purpose: the encrypted handler in the constructor looks for
            // it before it sends the second EHLO.
            socket_.startClientEncryption();  // EHLO again once encrypted
            break;
        case Step::EhloTls:
            if (!expect(250))
                return;
            // Without a user name the login is left out and the mail starts at once.
            if (!smtp_.user.isEmpty()) {
                step_ = Step::Auth;
                const QByteArray plain =
                    '\0' + smtp_.user.toUtf8() + '\0' + smtp_.password.toUtf8();
                command("AUTH PLAIN " + plain.toBase64());
                break;
            }
            step_ = Step::MailFrom;
            command("MAIL FROM:<" + smtp_.from.toUtf8() + ">");
            break;
        case Step::Auth:
            if (!expect(235))
                return;
            step_ = Step::MailFrom;
            command("MAIL FROM:<" + smtp_.from.toUtf8() + ">");
            break;
        case Step::MailFrom:
            if (!expect(250))
                return;
            step_ = Step::RcptTo;
            nextRecipient_ = 0;
            command("RCPT TO:<" + to_.value(nextRecipient_++).toUtf8() + ">");
            break;
        case Step::RcptTo:
            if (!expect(250))
                return;
            // nextRecipient_ is the index of the next address to name. With two recipients,
            // MailFrom sends the first and leaves 1; the first reply here sends the second and
            // leaves 2; the next reply goes on to DATA. One refused address fails the mail for all
            // of them.
            if (nextRecipient_ < to_.size()) {
                command("RCPT TO:<" + to_.value(nextRecipient_++).toUtf8() + ">");
                break;
            }
            step_ = Step::Data;
            command("DATA");
            break;
        case Step::Data:
            if (!expect(354))
                return;
            step_ = Step::Body;
            // Written without command(), since DataOf() has already put the closing dot and line
            // end on it.
            socket_.write(message_);
            break;
        case Step::Body:
            if (!expect(250))
                return;
            // Must be set before finish(), which then closes with disconnectFromHost() and lets
            // the QUIT still waiting in the socket go out; abort() would throw it away.
            step_ = Step::Quit;
            command("QUIT");
            // The mail is taken; the relay's goodbye is not waited for.
            finish(true, {});
            break;
        case Step::Quit:
        case Step::Done:
            break;
    }
}

void SmtpClient::finish(bool ok, const QString& error) {
    // Timeout, socket error and reply can each end the exchange; the first one wins and later
    // calls do nothing.
    if (step_ == Step::Done || !done_) {
        return;
    }
    const Step was = step_;
    // Set before the socket is closed, so signals raised by the closing find the exchange over.
    // The callback is moved out for the same reason and runs last, when the state is settled.
    step_ = Step::Done;
    timer_.stop();
    const Done done = std::move(done_);
    done_ = nullptr;
    if (was != Step::Quit) {
        socket_.abort();
    } else {
        socket_.disconnectFromHost();
    }
    done(ok, error);
}
