/*
 * Keeps the users and their access tokens in two lists, backed by one JSON file. load() replaces
 * both lists with the file's content. addUser(), removeUser() and addToken() change only memory,
 * so a change lasts only if save() follows; until then a reloadIfChanged() that finds the file
 * altered discards it. Neither passwords nor token secrets are stored, only their hashes: a slow
 * salted one for passwords and a fast one for tokens.
 */
#include "hub/UserStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sodium.h>

#include "hub/LabTopic.h"

namespace {

// The text is twice as long as the byte count: 8 bytes give 16 digits, 32 give 64. userOfToken()
// checks for exactly these lengths.
QByteArray RandomHex(int bytes) {
    QByteArray raw(bytes, '\0');
    randombytes_buf(raw.data(), size_t(raw.size()));
    return raw.toHex();
}

// A fast hash without salt is enough here, because the secret is 32 random bytes and not something
// a person chose. It is taken over the hex text, not the raw bytes, and a change to it would make
// the stored tokens useless.
QByteArray TokenHash(const QByteArray& secret) {
    unsigned char out[32];
    crypto_generichash(out, sizeof(out), reinterpret_cast<const unsigned char*>(secret.constData()),
                       size_t(secret.size()), nullptr, 0);
    return QByteArray(reinterpret_cast<const char*>(out), sizeof(out)).toHex();
}

}  // namespace

bool UserStore::SodiumReady() {
    // The static runs sodium_init() once, even with several threads calling. It returns 1 when the
    // library was ready before, which is a success too.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

UserStore::UserStore(QString path) : path_(std::move(path)) {
    SodiumReady();
}

// These words are also what the file holds; after renaming one, load() would skip the users saved
// with the old word.
QString UserStore::RoleName(Role role) {
    switch (role) {
        case Role::Viewer:
            return QStringLiteral("viewer");
        case Role::Operator:
            return QStringLiteral("operator");
        case Role::Admin:
            return QStringLiteral("admin");
    }
    return {};
}

// Compares with RoleName(), so the two cannot drift apart. Case counts: "Admin" is no role.
std::optional<UserStore::Role> UserStore::ParseRole(const QString& text) {
    for (Role r : {Role::Viewer, Role::Operator, Role::Admin}) {
        if (text == RoleName(r)) {
            return r;
        }
    }
    return std::nullopt;
}

// A user's name is the topic level of their requests to the nodes.
bool UserStore::IsUserName(const QString& name) {
    return LabTopic::IsName(name);
}

bool UserStore::load(QString* error) {
    users_.clear();
    tokens_.clear();
    QFile f(path_);
    // No file means no users yet, not an error. The invalid time is how reloadIfChanged()
    // remembers that there was none.
    if (!f.exists()) {
        loadedModified_ = {};
        return true;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path_, f.errorString());
        return false;
    }
    loadedModified_ = QFileInfo(f).lastModified();
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    for (const QJsonValue& v : o.value(QLatin1String("users")).toArray()) {
        const QJsonObject u = v.toObject();
        const std::optional<Role> role = ParseRole(u.value(QLatin1String("role")).toString());
        const QString name = u.value(QLatin1String("name")).toString();
        // An entry with an unknown role or an unfit name is left out rather than given a default
        // role, and the next save() writes the file without it.
        if (role && IsUserName(name)) {
            users_.append({name, *role, u.value(QLatin1String("hash")).toString().toLatin1()});
        }
    }
    for (const QJsonValue& v : o.value(QLatin1String("tokens")).toArray()) {
        const QJsonObject t = v.toObject();
        // Tokens are taken as they are; one whose user is not in the list leads nowhere, because
        // userOfToken() looks the user up. JSON numbers are doubles, which hold a time in
        // milliseconds exactly.
        tokens_.append({t.value(QLatin1String("id")).toString(),
                        t.value(QLatin1String("user")).toString(),
                        t.value(QLatin1String("label")).toString(),
                        t.value(QLatin1String("hash")).toString().toLatin1(),
                        qint64(t.value(QLatin1String("created")).toDouble())});
    }
    return true;
}

void UserStore::reloadIfChanged() {
    const QFileInfo info(path_);
    // Any other time counts as a change, an older one too, such as after a backup is put back.
    // When the file is gone, it reloads only if one was there before, and that empties the lists.
    if (info.exists() ? info.lastModified() != loadedModified_ : loadedModified_.isValid()) {
        QString error;
        // If the file cannot be opened, the lists stay empty and the remembered time stays old, so
        // the next call tries again.
        load(&error);
    }
}

// Leaves loadedModified_ alone, so the next reloadIfChanged() normally reads back what was just
// written.
bool UserStore::save(QString* error) const {
    QJsonArray users;
    for (const User& u : users_) {
        users.append(QJsonObject{{QStringLiteral("name"), u.name},
                                 {QStringLiteral("role"), RoleName(u.role)},
                                 {QStringLiteral("hash"), QString::fromLatin1(u.hash)}});
    }
    QJsonArray tokens;
    for (const Token& t : tokens_) {
        tokens.append(QJsonObject{{QStringLiteral("id"), t.id},
                                  {QStringLiteral("user"), t.user},
                                  {QStringLiteral("label"), t.label},
                                  {QStringLiteral("hash"), QString::fromLatin1(t.hash)},
                                  {QStringLiteral("created"), double(t.createdMs)}});
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    // Writes to a temporary file that commit() puts in place of the old one, so a failure halfway
    // leaves the old file whole.
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path_, f.errorString());
        return false;
    }
    // Comes before the write, so the hashes are not in the file while others might still read it.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(
                QJsonObject{{QStringLiteral("users"), users}, {QStringLiteral("tokens"), tokens}})
                .toJson(QJsonDocument::Indented));
    // Also reports a failed write() from above, whose result is not looked at there.
    if (!f.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path_, f.errorString());
        return false;
    }
    return true;
}

// The result is one string holding algorithm, salt, limits and hash, so checking needs nothing
// else, and hashes made under other limits still verify. The salt is random: the same password
// gives a new string each time. Empty means that hashing failed, usually for want of memory.
QByteArray UserStore::HashPassword(const QByteArray& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            out, password.constData(), size_t(password.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};
    }
    return QByteArray(out);
}

bool UserStore::VerifyPassword(const QByteArray& hash, const QByteArray& password) {
    SodiumReady();
    // Made on the first call and kept, from a random password nobody knows. Pass an empty hash for
    // an unknown user, and the check takes about as long as for a known one, so the time does not
    // tell which names exist.
    static const QByteArray decoy = HashPassword(RandomHex(16));
    if (hash.isEmpty() || hash.size() >= crypto_pwhash_STRBYTES) {
        // Only for the time it takes.
        const int decoyResult = crypto_pwhash_str_verify(decoy.constData(), password.constData(),
                                                         size_t(password.size()));
        Q_UNUSED(decoyResult);
        return false;
    }
    return crypto_pwhash_str_verify(hash.constData(), password.constData(),
                                    size_t(password.size())) == 0;
}

bool UserStore::addUser(const QString& name, Role role, const QByteArray& password,
                        QString* error) {
    if (!IsUserName(name)) {
        *error = QStringLiteral("a user name is 1-64 letters, digits, '-', '_' or '.'");
        return false;
    }
    if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength) {
        *error = QStringLiteral("a password has %1 to %2 characters")
                     .arg(kMinPasswordLength)
                     .arg(kMaxPasswordLength);
        return false;
    }
    const QByteArray hash = HashPassword(password);
    // Checked before the list is touched: a failure leaves an existing user's old password
    // working.
    if (hash.isEmpty()) {
        *error = QStringLiteral("the password could not be hashed (out of memory?)");
        return false;
    }
    // A known name gets the new role and password in place, so names stay unique and the user's
    // tokens go on working.
    for (User& u : users_) {
        if (u.name == name) {
            u.role = role;
            u.hash = hash;
            return true;
        }
    }
    users_.append({name, role, hash});
    return true;
}

bool UserStore::removeUser(const QString& name) {
    const qsizetype before = users_.size();
    users_.removeIf([&](const User& u) { return u.name == name; });
    // The tokens go as well, or a later user of the same name would inherit them. The return value
    // speaks of the user only.
    tokens_.removeIf([&](const Token& t) { return t.user == name; });
    return users_.size() != before;
}

std::optional<UserStore::User> UserStore::user(const QString& name) const {
    for (const User& u : users_) {
        if (u.name == name) {
            return u;
        }
    }
    return std::nullopt;
}

QString UserStore::addToken(const QString& userName, const QString& label, QString* error) {
    if (!user(userName)) {
        *error = QStringLiteral("there is no user %1").arg(userName);
        return {};
    }
    const QByteArray id = RandomHex(8);
    const QByteArray secret = RandomHex(32);
    // Only the hash is kept, so the returned text is the one chance to see the secret.
    tokens_.append({QString::fromLatin1(id), userName, label.left(200), TokenHash(secret),
                    QDateTime::currentMSecsSinceEpoch()});
    return QStringLiteral("pvh_%1_%2").arg(QString::fromLatin1(id), QString::fromLatin1(secret));
}

std::optional<UserStore::User> UserStore::userOfToken(const QByteArray& token) const {
    const QList<QByteArray> parts = token.split('_');
    // Hex digits contain no underscore, so a token of ours splits into exactly three parts: "pvh",
    // 16 digits of id and 64 of secret.
    if (parts.size() != 3 || parts[0] != "pvh" || parts[1].size() != 16 || parts[2].size() != 64) {
        return std::nullopt;
    }
    const QByteArray hash = TokenHash(parts[2]);
    for (const Token& t : tokens_) {
        // The id only picks the entry and may be compared plainly; the secret's hash is compared
        // in constant time. sodium_memcmp needs equal lengths, hence the size check before it.
        if (t.id.toLatin1() == parts[1] && t.hash.size() == hash.size() &&
            sodium_memcmp(t.hash.constData(), hash.constData(), size_t(hash.size())) == 0) {
            // Looked up at each use, so a changed role takes effect at once for tokens already
            // given out.
            return user(t.user);
        }
    }
    return std::nullopt;
}
