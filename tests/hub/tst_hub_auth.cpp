// Logins without waiting for real time: the users file (Argon2id hashes,
// hashed tokens, readable by its owner only), sessions that end when idle
// or old, and the window of failed logins, on a clock the test moves.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "hub/LoginLimiter.h"
#include "hub/SessionStore.h"
#include "hub/UserStore.h"

// Each `_data` slot feeds the test of the same name. The stores that depend on time take a clock
// function, so a test passes minutes by assigning to a local variable.
class TestHubAuth : public QObject {
    Q_OBJECT
private slots:
    void usersFile();
    void userNamesAndPasswords_data();
    void userNamesAndPasswords();
    void sessionsEnd_data();
    void sessionsEnd();
    void limiterWindow();
};

// Everything checked through `again` was read back from disk: it is a second store on the same
// path, which shares nothing with the first but the file.
void TestHubAuth::usersFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath("users.json");
    QString error;
    {
        UserStore store(path);
        QVERIFY(store.load(&error));  // not there yet: empty
        QVERIFY2(store.addUser("olga", UserStore::Role::Operator, "correct horse", &error),
                 qPrintable(error));
        const QString token = store.addToken("olga", "graphs", &error);
        QVERIFY(token.startsWith("pvh_"));
        QVERIFY(store.save(&error));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // Neither the password nor the token's secret is in the file.
        QVERIFY(!text.contains("correct horse"));
        // The secret is everything from the third field on when the token is split at underscores,
        // so a secret with an underscore in it is still taken whole.
        QVERIFY(!text.contains(token.section('_', 2).toLatin1()));
        QVERIFY(text.contains("$argon2id$"));
        QCOMPARE(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        UserStore again(path);
        QVERIFY(again.load(&error));
        const std::optional<UserStore::User> u = again.user("olga");
        QVERIFY(u);
        QCOMPARE(u->role, UserStore::Role::Operator);
        QVERIFY(UserStore::VerifyPassword(u->hash, "correct horse"));
        // Only the case of the last letter differs.
        QVERIFY(!UserStore::VerifyPassword(u->hash, "correct horsE"));
        QVERIFY(!UserStore::VerifyPassword({}, "correct horse"));  // no such user
        QCOMPARE(again.userOfToken(token.toLatin1())->name, QStringLiteral("olga"));
        QByteArray wrong = token.toLatin1();
        // The last character must really change or the check below would prove nothing: an "a"
        // becomes "b", anything else becomes "a". Length and prefix stay as they were.
        wrong[wrong.size() - 1] = wrong.back() == 'a' ? 'b' : 'a';
        QVERIFY(!again.userOfToken(wrong));
        // Gone with their user.
        QVERIFY(again.removeUser("olga"));
        QVERIFY(!again.userOfToken(token.toLatin1()));
    }
}

// Each refused row breaks one rule only, a bad name with a good password or the reverse, so a
// failing row points at its rule. Dots are fine inside a name, yet ".." is refused.
void TestHubAuth::userNamesAndPasswords_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << "olga" << QByteArray("long enough") << true;
    QTest::newRow("dots and dashes") << "o.l-g_a" << QByteArray("long enough") << true;
    QTest::newRow("short password") << "olga" << QByteArray("short") << false;
    QTest::newRow("slash: a topic level") << "ol/ga" << QByteArray("long enough") << false;
    QTest::newRow("plus: an MQTT wildcard") << "ol+ga" << QByteArray("long enough") << false;
    QTest::newRow("hash: an MQTT wildcard") << "#" << QByteArray("long enough") << false;
    QTest::newRow("dot dot") << ".." << QByteArray("long enough") << false;
    QTest::newRow("empty") << "" << QByteArray("long enough") << false;
    QTest::newRow("quote") << "o'hara" << QByteArray("long enough") << false;
}

void TestHubAuth::userNamesAndPasswords() {
    QFETCH(QString, name);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    UserStore store(dir.filePath("users.json"));
    QString error;
    QCOMPARE(store.addUser(name, UserStore::Role::Viewer, password, &error), accepted);
    // A refused user must not be left behind in the store, and an accepted one is found under the
    // very name given.
    QCOMPARE(store.user(name).has_value(), accepted);
}

// `alive` is what the last use in the list finds. The limits are those given to the store in the
// test: 30 minutes idle, 120 minutes in all.
void TestHubAuth::sessionsEnd_data() {
    QTest::addColumn<QVector<qint64>>("uses");  // ms after the login
    QTest::addColumn<bool>("alive");
    const qint64 minute = 60'000;
    QTest::newRow("fresh") << QVector<qint64>{minute} << true;
    QTest::newRow("idle too long") << QVector<qint64>{31 * minute} << false;
    // Gaps of 20 minutes stay under the idle limit, and 60 minutes in all is under the full life.
    QTest::newRow("kept in use") << QVector<qint64>{20 * minute, 40 * minute, 60 * minute} << true;
    // No gap is longer than 25 minutes, so idleness cannot end this one; only the last use, at 125
    // minutes, is past the 120.
    QTest::newRow("past its life, though used")
        << QVector<qint64>{25 * minute, 50 * minute, 75 * minute, 100 * minute, 125 * minute}
        << false;
}

void TestHubAuth::sessionsEnd() {
    QFETCH(QVector<qint64>, uses);
    QFETCH(bool, alive);
    qint64 now = 1'000'000;
    // The clock captures `now` by reference, so assigning to `now` moves the store's time. `now`
    // is declared first and so outlives the store.
    SessionStore sessions([&now] { return now; }, 30 * 60'000, 120 * 60'000);
    const qint64 start = now;
    const QByteArray id = sessions.create("olga", UserStore::Role::Operator);
    const QByteArray csrf = sessions.find(id)->csrf;
    QVERIFY(!csrf.isEmpty());
    // Two logins of one user at the same moment still get different CSRF values.
    QVERIFY(!SessionStore::SameSecret(
        csrf, sessions.find(sessions.create("olga", UserStore::Role::Operator))->csrf));
    std::optional<SessionStore::Session> s;
    for (qint64 at : uses) {
        // Counted from the login, not from the use before. Each find is itself a use that starts
        // the idle time again, which is what keeps the 40 and 60 minute uses alive.
        now = start + at;
        s = sessions.find(id);
    }
    QCOMPARE(s.has_value(), alive);
    QVERIFY(!sessions.find(id + "x"));
    sessions.remove(id);
    QVERIFY(!sessions.find(id));
}

void TestHubAuth::limiterWindow() {
    qint64 now = 0;
    LoginLimiter limiter([&now] { return now; });
    for (int i = 0; i < LoginLimiter::kPerPeer; ++i) {
        // Asked before each failure: the last of the kPerPeer tries is still let through, and the
        // wait begins only after it has failed.
        QCOMPARE(limiter.retryAfterMs("10.0.0.1", "adam"), 0);
        limiter.failed("10.0.0.1", "adam");
        now += 1000;
    }
    QVERIFY(limiter.retryAfterMs("10.0.0.1", "adam") > 0);
    QVERIFY(limiter.retryAfterMs("10.0.0.1", "olga") > 0);  // that address, any name
    QCOMPARE(limiter.retryAfterMs("10.0.0.2", "olga"), 0);
    // Guessed from many addresses: the name waits too.
    for (int i = 0; i < LoginLimiter::kPerUser; ++i) {
        limiter.failed(QStringLiteral("10.1.0.%1").arg(i), "olga");
    }
    QVERIFY(limiter.retryAfterMs("10.9.9.9", "olga") > 0);
    // The window passes: the first failure leaves it, and one may try again.
    now += LoginLimiter::kWindowMs;
    QCOMPARE(limiter.retryAfterMs("10.0.0.1", "adam"), 0);
    // These failures were all recorded at one moment, now exactly kWindowMs ago, so a failure of
    // just that age must no longer count. Those of "adam" are at least a second older.
    QCOMPARE(limiter.retryAfterMs("10.9.9.9", "olga"), 0);
}

QTEST_GUILESS_MAIN(TestHubAuth)
#include "tst_hub_auth.moc"
