/*
 * Turns the command-line settings for joining the lab network into a checked LabOptions, or into
 * one refusal text that names the option or file at fault. Make drives it: it builds a local
 * LabOptions, passes it through the broker, name, keep-alive, TLS, password and operator checks in
 * turn, and stops at the first problem. The helpers keep no state between calls; each reports a
 * refusal through a false result and an optional error text. Names of nodes, users and operators
 * all go through NameProblem, so one alphabet holds for everything that may end up in a topic.
 */
#include "lab/LabConfig.h"

#include <QFile>
#include <QSysInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/LabSettings.h"

namespace {

// A caller that needs only the true or false result may pass a null error.
void Set(QString* error, const QString& text) {
    if (error)
        *error = text;
}

// Only the nine permission bits are shown, as octal padded to three digits after a leading 0: mode
// 0640 gives "0640" and mode 0 gives "0000".
QString ModeText(mode_t mode) {
    return QStringLiteral("0%1").arg(mode & 0777, 3, 8, QLatin1Char('0'));
}

}  // namespace

// Decides by the text alone, without a name lookup: localhost in any case, ::1, or a full dotted
// address whose first part is 127. Another name that resolves to this computer counts as remote.
bool LabConfig::IsLoopback(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // QUrl has written an IPv6 address in its shortest form already.
    if (host == u"::1")
        return true;
    // Exactly four parts are required, so the short form 127.1 is not taken for loopback here.
    const QStringList parts = host.split(u'.');
    if (parts.size() != 4)
        return false;
    // Each part must be one to three digits from 0 to 9. A host name such as 127.a.b.c therefore
    // fails on its letters, although it starts with 127.
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part)
            if (c < u'0' || c > u'9')
                return false;
        // Three digits at most cannot overflow toUInt, so only the range is left to check: 255
        // passes, 256 does not.
        if (part.toUInt() > 255)
            return false;
    }
    return parts.first() == u"127";
}

// The checks run from the form of the URL to what it asks for, so each message can assume the
// earlier points hold. Make passes its local LabOptions here, so a refusal never reaches the
// options of its caller.
bool LabConfig::ParseBroker(const QString& url, LabOptions& options, QString* error) {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != u"mqtts" && scheme != u"mqtt") || parsed.host().isEmpty()) {
        Set(error, QStringLiteral("--lab-broker \"%1\" is not a broker's address: write "
                                  "mqtts://host:8883 (or mqtt://127.0.0.1:1883 for a broker "
                                  "on this computer)")
                       .arg(url));
        return false;
    }
    // This refusal does not quote the URL, because the text would then repeat the password in it.
    if (!parsed.userInfo().isEmpty()) {
        Set(error, QStringLiteral("--lab-broker must not hold a user or a password: give the "
                                  "user with --lab-user and the password in a file with "
                                  "--lab-password-file"));
        return false;
    }
    if ((!parsed.path().isEmpty() && parsed.path() != u"/") || parsed.hasQuery() ||
        parsed.hasFragment()) {
        Set(error, QStringLiteral("--lab-broker \"%1\": only a host and a port, nothing after "
                                  "them (mqtts://host:8883)")
                       .arg(url));
        return false;
    }
    const bool tls = scheme == u"mqtts";
    if (!tls && !IsLoopback(parsed.host())) {
        Set(error, QStringLiteral("--lab-broker \"%1\": plain mqtt:// would send the node's "
                                  "password and every command readable across the network; it "
                                  "is allowed only to this computer (127.0.0.1, ::1, "
                                  "localhost). Use mqtts://%2:8883")
                       .arg(url, parsed.host()));
        return false;
    }
    options.host = parsed.host();
    options.tls = tls;
    options.port = static_cast<quint16>(parsed.port(tls ? 8883 : 1883));
    // Only a port 0 written in the URL gets here, since both defaults are nonzero.
    if (options.port == 0) {
        Set(error, QStringLiteral("--lab-broker \"%1\": port 0 is no port").arg(url));
        return false;
    }
    return true;
}

// An empty result means the name is usable; callers test isEmpty() and put their option's name
// before the text. The parameter what only words the message.
QString LabConfig::NameProblem(const QString& name, const QString& what) {
    if (name.isEmpty())
        return QStringLiteral("the %1 is empty").arg(what);
    if (name.size() > kMaxNameLength)
        return QStringLiteral("the %1 \"%2\" is longer than %3 characters")
            .arg(what, name)
            .arg(kMaxNameLength);
    // The ranges are ASCII, so accented letters are refused. So are '/', '+' and '#', which in
    // MQTT would split a topic into more levels or act as wildcards.
    for (const QChar c : name) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                             (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' || c == u'.';
        if (!allowed)
            return QStringLiteral(
                       "the %1 \"%2\" may hold only letters, digits, '-', '_' and "
                       "'.' (it names a topic level)")
                .arg(what, name);
    }
    return {};
}

// The password is written only on success. Every failure after the open is gathered in problem, so
// the descriptor is closed on one common path before the result is decided.
bool LabConfig::ReadPasswordFile(const QString& path, QByteArray* password, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    // Opened once without following a link; what is checked is what is read.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Set(error, QStringLiteral("Cannot read the password file %1: %2 (it must be a file of "
                                  "yours, mode 0600, not a link)")
                       .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    struct stat st {};
    QString problem;
    // The order matters: st holds usable data only if fstat succeeded, and the first failure
    // decides the message. The mask 077 covers group and others, so 0640 is refused while 0600 and
    // 0400 pass.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = QStringLiteral("The password file %1 is not a plain file").arg(path);
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral(
                      "The password file %1 belongs to another user: it must be "
                      "yours (chown %2 %1)")
                      .arg(path, QString::number(::geteuid()));
    else if ((st.st_mode & 077) != 0)
        problem = QStringLiteral(
                      "The password file %1 can be read by others (mode %2): run "
                      "chmod 600 %1")
                      .arg(path, ModeText(st.st_mode));
    else if (st.st_size > kMaxPasswordBytes)
        problem = QStringLiteral(
                      "The password file %1 is longer than %2 bytes: it should hold "
                      "the password only")
                      .arg(path)
                      .arg(kMaxPasswordBytes);
    QByteArray text;
    if (problem.isEmpty()) {
        // One byte more than the largest accepted size, so a file of exactly 1024 bytes fits
        // whole.
        text.resize(static_cast<qsizetype>(kMaxPasswordBytes) + 1);
        const ssize_t n = ::read(fd, text.data(), static_cast<size_t>(text.size()));
        if (n < 0)
            problem = QStringLiteral("Cannot read the password file %1").arg(path);
        else
            text.resize(n);
    }
    ::close(fd);
    // Only the first line counts, and a Windows line end is dropped too: "secret\r\nnote" gives
    // "secret". Spaces are kept, as they may belong to the password.
    const qsizetype end = text.indexOf('\n');
    if (end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    // An earlier problem keeps its own message; this one is for a file that was read but is empty
    // or starts with a blank line.
    if (problem.isEmpty() && text.isEmpty())
        problem =
            QStringLiteral("The password file %1 holds no password on its first line").arg(path);
    if (!problem.isEmpty()) {
        Set(error, problem);
        return false;
    }
    *password = text;
    return true;
}

// The list is replaced only when every name passes. Empty text is no error: it gives an empty
// list, with which LabNode::Start reports remote control as off.
bool LabConfig::ParseOperators(const QString& text, QStringList* operators, QString* error) {
    QStringList names;
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (name.isEmpty())
            continue;
        const QString problem = NameProblem(name, QStringLiteral("operator's name"));
        if (!problem.isEmpty()) {
            Set(error, QStringLiteral("--lab-operators: %1").arg(problem));
            return false;
        }
        // Repeated names are dropped and the first order is kept. The comparison is
        // case-sensitive, so "Ann" and "ann" are two operators.
        if (!names.contains(name))
            names << name;
    }
    *operators = names;
    return true;
}

// The result passes NameProblem whatever the host is called: "lab_pc 2.example" gives "lab_pc2",
// and a host name with no usable character gives "node".
QString LabConfig::DefaultNode() {
    QString name;
    for (const QChar c : QSysInfo::machineHostName()) {
        if (c == u'.')
            break;  // the host, not its domain
        // NameProblem serves as a filter for a single character here; its text is thrown away, so
        // the second argument can be empty.
        if (NameProblem(QString(c), QString()).isEmpty())
            name += c;
    }
    name.truncate(kMaxNameLength);
    return name.isEmpty() ? QStringLiteral("node") : name;
}

// On failure *options stays as it was, because everything is collected in made and copied at the
// very end.
bool LabConfig::Make(const LabSettings& settings, LabOptions* options, QString* error) {
    LabOptions made;
    if (!ParseBroker(settings.broker, made, error))
        return false;
    // An empty node setting means the host's name. A name that was given is checked but never
    // altered, so a bad one is refused rather than cut to fit.
    made.node = settings.node.isEmpty() ? DefaultNode() : settings.node;
    const QString nodeProblem = NameProblem(made.node, QStringLiteral("node's name"));
    if (!nodeProblem.isEmpty()) {
        Set(error, QStringLiteral("--lab-node: %1").arg(nodeProblem));
        return false;
    }
    if (settings.keepAliveSeconds < kMinKeepAliveSeconds ||
        settings.keepAliveSeconds > kMaxKeepAliveSeconds) {
        Set(error, QStringLiteral("--lab-keepalive must be %1 to %2 seconds, not %3")
                       .arg(kMinKeepAliveSeconds)
                       .arg(kMaxKeepAliveSeconds)
                       .arg(settings.keepAliveSeconds));
        return false;
    }
    made.keepAliveSeconds = settings.keepAliveSeconds;
    // TLS files with a plain broker would have no effect, so they are refused instead of being
    // silently ignored.
    if (!made.tls && (!settings.caFile.isEmpty() || !settings.certFile.isEmpty() ||
                      !settings.keyFile.isEmpty())) {
        Set(error, QStringLiteral("--lab-ca, --lab-cert and --lab-key are for mqtts:// "
                                  "brokers; this one is plain mqtt://"));
        return false;
    }
    // The two emptiness tests differ exactly when one of the pair is given without the other; both
    // or neither pass.
    if (settings.certFile.isEmpty() != settings.keyFile.isEmpty()) {
        Set(error, QStringLiteral("--lab-cert and --lab-key go together: the node's "
                                  "certificate and its private key"));
        return false;
    }
    // Only existence is checked, and empty settings are skipped because all three files are
    // optional. What the files contain is not looked at here.
    for (const QString& file : {settings.caFile, settings.certFile, settings.keyFile}) {
        if (!file.isEmpty() && !QFile::exists(file)) {
            Set(error, QStringLiteral("The file %1 does not exist").arg(file));
            return false;
        }
    }
    made.caFile = settings.caFile;
    made.certFile = settings.certFile;
    made.keyFile = settings.keyFile;
    if (settings.user.isEmpty() != settings.passwordFile.isEmpty()) {
        Set(error, QStringLiteral("--lab-user and --lab-password-file go together: the "
                                  "broker's user name and a file (mode 0600) with its password"));
        return false;
    }
    // Without a user no password file is opened, and user and password both stay empty. The pair
    // check above guarantees that a file is named when a user is.
    if (!settings.user.isEmpty()) {
        const QString userProblem = NameProblem(settings.user, QStringLiteral("user name"));
        if (!userProblem.isEmpty()) {
            Set(error, QStringLiteral("--lab-user: %1").arg(userProblem));
            return false;
        }
        if (!ReadPasswordFile(settings.passwordFile, &made.password, error))
            return false;
        made.user = settings.user;
    }
    if (!ParseOperators(settings.operators, &made.operators, error))
        return false;
    *options = made;
    return true;
}
