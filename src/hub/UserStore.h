#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <optional>

// The hub's users and their read tokens, in one JSON file that only the
// hub's account can read. Passwords are kept as Argon2id hashes
// (libsodium's crypto_pwhash_str), tokens as BLAKE2b hashes of their secret:
// the file holds nothing that logs anyone in.
class UserStore {
public:
    enum class Role { Viewer = 0, Operator = 1, Admin = 2 };
    struct User {
        QString name;
        Role role = Role::Viewer;
        QByteArray hash;  // "$argon2id$..."
    };
    struct Token {
        QString id;
        QString user;
        QString label;
        QByteArray hash;  // hex
        qint64 createdMs = 0;
    };

    static constexpr int kMinPasswordLength = 8;
    static constexpr int kMaxPasswordLength = 1024;

    explicit UserStore(QString path);

    // A file that is not there is an empty store.
    bool load(QString* error);
    // Reads the file again when it changed on disk (a user added meanwhile).
    void reloadIfChanged();
    bool save(QString* error) const;

    bool addUser(const QString& name, Role role, const QByteArray& password, QString* error);
    bool removeUser(const QString& name);
    std::optional<User> user(const QString& name) const;
    QVector<User> users() const { return users_; }
    // A new token for `user`: "pvh_<id>_<secret>", shown once.
    QString addToken(const QString& user, const QString& label, QString* error);
    std::optional<User> userOfToken(const QByteArray& token) const;

    // Argon2id, slow on purpose: call it off the serving thread. An empty
    // hash (no such user) is checked against a made-up one, so the time
    // does not tell whether a user exists.
    static bool VerifyPassword(const QByteArray& hash, const QByteArray& password);
    static QByteArray HashPassword(const QByteArray& password);

    static QString RoleName(Role role);
    // libsodium set up (once); false when it cannot be.
    static bool SodiumReady();
    static std::optional<Role> ParseRole(const QString& text);
    static bool IsUserName(const QString& name);

private:
    QString path_;
    QDateTime loadedModified_;
    QVector<User> users_;
    QVector<Token> tokens_;
};
