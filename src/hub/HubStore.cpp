/*
 * Stores the lab's samples, events, states and records in SQLite or PostgreSQL and reads them
 * back. One object works on one named Qt connection: open() comes first, then migrate(), then the
 * writes and reads. write() puts a whole batch into one transaction, turning names into row ids,
 * inserting raw samples many at a time and adding the new ones up into time buckets that it writes
 * last. The id caches and two prepared statements are kept from one write to the next and dropped
 * when a write fails. history() answers from raw samples or from buckets, depending on how coarse
 * the requested step is.
 */
#include "hub/HubStore.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <algorithm>
#include <iterator>

namespace {

// Older SQLite builds accept 999 bound values in a statement by default, so with four values a row
// this cannot grow much. A changed row layout in SamplesInsert changes that sum too.
constexpr int kSamplesPerInsert = 200;  // 800 bound values per statement

// Half of a SHA-256, written as 32 hex digits: a short text of fixed length that is the same
// whenever the body's bytes are the same.
QString Digest(const QByteArray& body) {
    return QString::fromLatin1(
        QCryptographicHash::hash(body, QCryptographicHash::Sha256).left(16).toHex());
}

// QJsonObject writes its keys in sorted order, so equal objects give equal bytes and therefore
// equal digests, whatever order the keys arrived in.
QByteArray Compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A null QString binds as SQL NULL; the columns that must hold text get "".
QString Text(const QString& s) {
    return s.isNull() ? QStringLiteral("") : s;
}

// A NULL column, text that is not JSON and JSON that is not an object all come out as an empty
// object, so readers need no separate error path.
QJsonObject ObjectOf(const QVariant& v) {
    return QJsonDocument::fromJson(v.toString().toUtf8()).object();
}

// Builds one INSERT for `rows` samples, which must be at least 1. Two rows give "VALUES (?, ?, ?,
// ?), (?, ?, ?, ?)", so row i owns the placeholders from i * 4 on. RETURNING lists only the rows
// really inserted, and writeSamples depends on that. It leaves out the board because one call
// serves a single board.
QString SamplesInsert(int rows) {
    QString sql =
        QStringLiteral("INSERT INTO samples (board_id, quantity_id, t_ms, value) VALUES ");
    for (int i = 0; i < rows; ++i) {
        sql += i == 0 ? QStringLiteral("(?, ?, ?, ?)") : QStringLiteral(", (?, ?, ?, ?)");
    }
    sql += QStringLiteral(" ON CONFLICT DO NOTHING RETURNING quantity_id, t_ms, value");
    return sql;
}

}  // namespace

// Only remembers the name; nothing is registered with Qt until open(). Two stores alive together
// need different names, since adding a connection under a used name replaces the first one.
HubStore::HubStore(QString connectionName) : connectionName_(std::move(connectionName)) {}

// The order matters: Qt wants no query or handle left on a connection when it is removed. The kept
// statements go first, then the inner block ends the life of `db` before removeDatabase runs. A
// store that was never opened has no connection and skips all of this.
HubStore::~HubStore() {
    insertSamples_.reset();
    upsertBuckets_.reset();
    if (QSqlDatabase::contains(connectionName_)) {
        {
            QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connectionName_);
    }
}

// Looks the connection up by name on each call, and `false` keeps Qt from opening it as a side
// effect. Qt ties a connection to the thread that made it, so the store must be used in the thread
// that called open().
QSqlDatabase HubStore::database() const {
    return QSqlDatabase::database(connectionName_, false);
}

// Registers and opens the connection, and picks the SQL dialect used later by migrateTo and
// writeBuckets. `error` must point to a string here. After a failure the connection may stay
// registered under its name; the destructor removes it.
bool HubStore::open(const DatabaseUrl& url, QString* error) {
    if (url.kind == DatabaseUrl::Kind::Invalid) {
        *error = QStringLiteral("no database");
        return false;
    }
    const bool pg = url.kind == DatabaseUrl::Kind::Postgres;
    dialect_ = pg ? HubSchema::Dialect::Postgres : HubSchema::Dialect::Sqlite;
    QSqlDatabase db = QSqlDatabase::addDatabase(
        pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), connectionName_);
    if (!db.isValid()) {
        *error = QStringLiteral("the Qt SQL driver for %1 is not installed")
                     .arg(pg ? QStringLiteral("PostgreSQL (libqt6sql6-psql)")
                             : QStringLiteral("SQLite (libqt6sql6-sqlite)"));
        return false;
    }
    if (pg) {
        db.setHostName(url.host);
        // Without a port the driver's own default stays in force.
        if (url.port > 0) {
            db.setPort(url.port);
        }
        db.setUserName(url.user);
        db.setPassword(url.password);
        db.setDatabaseName(url.database);
        db.setConnectOptions(QStringLiteral("connect_timeout=10;application_name=pulsaverde-hub"));
    } else {
        db.setDatabaseName(url.file);
        // The web side reads while the writer writes; a short wait beats an error.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    // Host, file name and connect options have to be set before this call, because Qt applies them
    // only while opening.
    if (!db.open()) {
        *error = QStringLiteral("cannot open %1: %2").arg(url.describe(), db.lastError().text());
        return false;
    }
    if (!pg) {
        // One file, readers beside the writer; a crash loses at most the last batches.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.next() ||
            q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            *error = QStringLiteral("cannot switch %1 to write-ahead logging").arg(url.file);
            return false;
        }
        // The journal mode is stored in the file, but these two settings belong to the connection
        // and have to be made again at each open.
        q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        q.exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    }
    return true;
}

// Runs a query that is already prepared and bound. `error` may be null, and it is left untouched
// on success.
bool HubStore::exec(QSqlQuery& q, QString* error) {
    if (q.exec()) {
        return true;
    }
    if (error) {
        *error = q.lastError().text();
    }
    return false;
}

bool HubStore::execText(const QString& sql, QString* error) {
    QSqlQuery q(database());
    if (q.exec(sql)) {
        return true;
    }
    // The start of the statement goes into the message to show which one of a schema step failed.
    // Passing both texts to one arg() call fills them in a single pass, so a "%2" inside the
    // driver's message is not taken for a placeholder.
    if (error) {
        *error = QStringLiteral("%1: %2").arg(q.lastError().text(), sql.left(80));
    }
    return false;
}

// Returns 0 for a database without the version table, which makes migrateTo begin at step 1, and
// -1 when the table exists but cannot be read. Keeping these apart stops a read failure from being
// taken for an empty database.
int HubStore::schemaVersion() {
    QSqlDatabase db = database();
    if (!db.tables().contains(QStringLiteral("schema_version"))) {
        return 0;
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !q.next()) {
        return -1;
    }
    return q.value(0).toInt();
}

bool HubStore::migrate(QString* error) {
    return migrateTo(HubSchema::kLatestVersion, error);
}

// Brings the schema up to `version` and never down: a target at or below the current version runs
// no step and returns true. A schema newer than this program knows is refused before anything is
// changed.
bool HubStore::migrateTo(int version, QString* error) {
    const int current = schemaVersion();
    if (current < 0) {
        *error = QStringLiteral("the database's schema version cannot be read");
        return false;
    }
    if (current > HubSchema::kLatestVersion) {
        *error =
            QStringLiteral("the database was made by a newer hub (schema %1; this hub knows %2)")
                .arg(current)
                .arg(HubSchema::kLatestVersion);
        return false;
    }
    QSqlDatabase db = database();
    // Each step commits by itself, together with its version number. Going from 1 to 3 runs steps
    // 2 and 3; if 3 fails, the database stays whole at version 2 and the next start tries 3 again.
    for (int step = current + 1; step <= version; ++step) {
        if (!db.transaction()) {
            *error = db.lastError().text();
            return false;
        }
        for (const QString& sql : HubSchema::Step(step, dialect_)) {
            if (!execText(sql, error)) {
                db.rollback();
                return false;
            }
        }
        // An UPDATE changes only rows that exist, so the schema steps must have put a row into
        // schema_version by the time the first one ends.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE schema_version SET version = ?"));
        q.addBindValue(step);
        if (!exec(q, error) || !db.commit()) {
            db.rollback();
            return false;
        }
    }
    return true;
}

// Finds a row's id, making the row first if needed; 0 means failure. The insert does nothing when
// the key exists, so it returns no dependable id, and the select that follows works for old and
// new rows alike.
qint64 HubStore::rowId(const QString& insert, const QString& select, const QVariantList& values,
                       QString* error) {
    QSqlQuery q(database());
    q.prepare(insert);
    for (const QVariant& v : values) {
        q.addBindValue(v);
    }
    if (!exec(q, error)) {
        return 0;
    }
    // The select's placeholders are the insert's first ones: the row's key.
    q.prepare(select);
    // Counts the select's question marks to know how many values to bind again. For a quantity the
    // values are {name, unit} and the select has one mark, so only the name is bound. Callers must
    // list the key columns first.
    const qsizetype keys = select.count(u'?');
    for (qsizetype i = 0; i < keys && i < values.size(); ++i) {
        q.addBindValue(values[i]);
    }
    if (!exec(q, error) || !q.next()) {
        return 0;
    }
    return q.value(0).toLongLong();
}

// Gets or creates the node. Answers are cached, so a known name costs no query; a failure (0) is
// not cached and will be tried again. The id may come from a transaction still open, which is why
// a failed write() empties the caches.
qint64 HubStore::nodeId(const QString& node, QString* error) {
    const auto it = nodeIds_.constFind(node);
    if (it != nodeIds_.constEnd()) {
        return *it;
    }
    const qint64 id =
        rowId(QStringLiteral("INSERT INTO nodes (name) VALUES (?) ON CONFLICT (name) DO NOTHING"),
              QStringLiteral("SELECT id FROM nodes WHERE name = ?"), {node}, error);
    if (id != 0) {
        nodeIds_.insert(node, id);
    }
    return id;
}

// Board names are unique only within their node, so both the cache and the conflict rule use the
// pair. A missing node is created on the way.
qint64 HubStore::boardId(const QString& node, const QString& board, QString* error) {
    const QPair<QString, QString> key(node, board);
    const auto it = boardIds_.constFind(key);
    if (it != boardIds_.constEnd()) {
        return *it;
    }
    const qint64 n = nodeId(node, error);
    if (n == 0) {
        return 0;
    }
    const qint64 id = rowId(QStringLiteral("INSERT INTO boards (node_id, name) VALUES (?, ?) "
                                           "ON CONFLICT (node_id, name) DO NOTHING"),
                            QStringLiteral("SELECT id FROM boards WHERE node_id = ? AND name = ?"),
                            {n, board}, error);
    if (id != 0) {
        boardIds_.insert(key, id);
    }
    return id;
}

// Both the cache and the table go by name alone, so the unit that came with the first sample
// stays: a later sample with the same name and another unit gets the same id and changes nothing.
qint64 HubStore::quantityId(const QString& name, const QString& unit, QString* error) {
    const auto it = quantityIds_.constFind(name);
    if (it != quantityIds_.constEnd()) {
        return *it;
    }
    const qint64 id = rowId(
        QStringLiteral(
            "INSERT INTO quantities (name, unit) VALUES (?, ?) ON CONFLICT (name) DO NOTHING"),
        QStringLiteral("SELECT id FROM quantities WHERE name = ?"), {name, unit}, error);
    if (id != 0) {
        quantityIds_.insert(name, id);
    }
    return id;
}

// The read side's lookup: unlike boardId it creates nothing and does not use the cache, so asking
// about an unknown board leaves no row behind. An unknown name and a failed query both give 0.
qint64 HubStore::findBoard(const QString& node, const QString& board) {
    QSqlQuery q(database());
    q.prepare(
        QStringLiteral("SELECT b.id FROM boards b JOIN nodes n ON n.id = b.node_id "
                       "WHERE n.name = ? AND b.name = ?"));
    q.addBindValue(node);
    q.addBindValue(board);
    return q.exec() && q.next() ? q.value(0).toLongLong() : 0;
}

qint64 HubStore::findQuantity(const QString& name) {
    QSqlQuery q(database());
    q.prepare(QStringLiteral("SELECT id FROM quantities WHERE name = ?"));
    q.addBindValue(name);
    return q.exec() && q.next() ? q.value(0).toLongLong() : 0;
}

// Stores the batch whole or not at all. `counts` is added to, not set, and is raised along the
// way, so its numbers describe stored rows only when this returns true. `error` must not be null.
bool HubStore::write(const IngestBatch& batch, WriteCounts* counts, QString* error) {
    QSqlDatabase db = database();
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    // The way out for each failure once the transaction is open. The kept statements are dropped
    // before the rollback so that neither is still active on the connection; the next write
    // prepares them anew.
    auto fail = [&]() {
        insertSamples_.reset();
        upsertBuckets_.reset();
        db.rollback();
        // Ids read in this transaction may be gone with it.
        nodeIds_.clear();
        boardIds_.clear();
        quantityIds_.clear();
        return false;
    };
    QSqlQuery q(db);
    for (const IngestBatch::NodeStatus& s : batch.statuses) {
        const qint64 node = nodeId(s.node, error);
        if (node == 0) {
            return fail();
        }
        // Only an online status replaces the stored body and the last-seen time. An offline one
        // clears the flag and leaves what the node last said, though both kinds are added to
        // node_status below.
        if (s.online) {
            // The CASE picks the later time in SQL that both databases accept, so the same value
            // is bound twice. With 5000 stored, a status from 4000 leaves 5000 and one from 6000
            // moves it on.
            q.prepare(
                QStringLiteral("UPDATE nodes SET online = 1, status = ?, "
                               "last_seen_ms = CASE WHEN last_seen_ms > ? THEN last_seen_ms "
                               "ELSE ? END WHERE id = ?"));
            q.addBindValue(QString::fromUtf8(s.body));
            q.addBindValue(s.tMs);
            q.addBindValue(s.tMs);
            q.addBindValue(node);
        } else {
            q.prepare(QStringLiteral("UPDATE nodes SET online = 0 WHERE id = ?"));
            q.addBindValue(node);
        }
        if (!exec(q, error)) {
            return fail();
        }
        q.prepare(
            QStringLiteral("INSERT INTO node_status (node_id, t_ms, online, body) "
                           "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"));
        q.addBindValue(node);
        q.addBindValue(s.tMs);
        q.addBindValue(s.online ? 1 : 0);
        q.addBindValue(QString::fromUtf8(s.body));
        if (!exec(q, error)) {
            return fail();
        }
    }
    for (const IngestBatch::BoardState& s : batch.states) {
        const qint64 board = boardId(s.node, s.board, error);
        if (board == 0) {
            return fail();
        }
        // A retained state heard again after a reconnect is not newer than the one kept.
        q.prepare(
            QStringLiteral("UPDATE boards SET state = ?, state_ms = ? "
                           "WHERE id = ? AND state_ms <= ?"));
        q.addBindValue(QString::fromUtf8(s.body));
        q.addBindValue(s.tMs);
        q.addBindValue(board);
        q.addBindValue(s.tMs);
        if (!exec(q, error)) {
            return fail();
        }
        // The history row is tried even when the update above found a newer state, so a late state
        // is still recorded without becoming the current one.
        q.prepare(
            QStringLiteral("INSERT INTO board_states (board_id, t_ms, digest, body) "
                           "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"));
        q.addBindValue(board);
        q.addBindValue(s.tMs);
        q.addBindValue(Digest(s.body));
        q.addBindValue(QString::fromUtf8(s.body));
        if (!exec(q, error)) {
            return fail();
        }
    }
    // Gathered over the whole batch, so a bucket touched by several entries is written once with
    // their total.
    Buckets buckets;
    for (const IngestBatch::BoardSamples& b : batch.samples) {
        const qint64 board = boardId(b.node, b.board, error);
        if (board == 0 || !writeSamples(board, b.samples, counts, &buckets, error)) {
            return fail();
        }
    }
    for (const IngestBatch::BoardEvent& e : batch.events) {
        const qint64 board = boardId(e.node, e.board, error);
        if (board == 0) {
            return fail();
        }
        const QByteArray body = Compact(e.event.body);
        q.prepare(
            QStringLiteral("INSERT INTO events (board_id, t_ms, kind, digest, body) "
                           "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
        q.addBindValue(board);
        q.addBindValue(e.event.tMs);
        q.addBindValue(Text(e.event.kind));
        q.addBindValue(Digest(body));
        q.addBindValue(QString::fromUtf8(body));
        if (!exec(q, error)) {
            return fail();
        }
        // A row skipped by the conflict rule counts as zero affected rows, which tells an event
        // already stored from a new one.
        const int added = q.numRowsAffected() > 0 ? 1 : 0;
        counts->eventsAdded += added;
        counts->eventsKnown += 1 - added;
        // The time moves only forward: an old event from a backlog does not make the board look
        // older than it is.
        q.prepare(QStringLiteral("UPDATE boards SET last_ms = ? WHERE id = ? AND last_ms < ?"));
        q.addBindValue(e.event.tMs);
        q.addBindValue(board);
        q.addBindValue(e.event.tMs);
        if (!exec(q, error)) {
            return fail();
        }
    }
    // These helpers use the same connection, so their rows belong to this transaction and go away
    // with it on failure.
    for (const AuditEntry& a : batch.audits) {
        if (!audit(a)) {
            *error = QStringLiteral("cannot write the audit record");
            return fail();
        }
    }
    for (const AlertRecord& a : batch.alerts) {
        if (!recordAlert(a)) {
            *error = QStringLiteral("cannot write the alerts record");
            return fail();
        }
    }
    // Buckets are added to, so writing the same ones twice would count twice. Sharing the samples'
    // transaction prevents that: either both are stored, or a retry finds the samples new again.
    if (!writeBuckets(buckets, error)) {
        return fail();
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        return fail();
    }
    return true;
}

// Inserts one board's samples and adds the new ones to `buckets`, which the caller writes later.
// It must run inside write()'s transaction and leaves the rollback to it.
bool HubStore::writeSamples(qint64 board, const QVector<LabSample>& samples, WriteCounts* counts,
                            Buckets* buckets, QString* error) {
    if (samples.isEmpty()) {
        return true;
    }
    qint64 lastMs = 0;
    // 450 samples become statements of 200, 200 and 50 rows. The full size is prepared once and
    // kept across calls; only the last, shorter one needs a statement of its own.
    for (qsizetype start = 0; start < samples.size(); start += kSamplesPerInsert) {
        const int rows = int(std::min<qsizetype>(kSamplesPerInsert, samples.size() - start));
        std::unique_ptr<QSqlQuery> partial;
        QSqlQuery* q = nullptr;
        if (rows == kSamplesPerInsert) {
            if (!insertSamples_) {
                insertSamples_ = std::make_unique<QSqlQuery>(database());
                if (!insertSamples_->prepare(SamplesInsert(kSamplesPerInsert))) {
                    *error = insertSamples_->lastError().text();
                    insertSamples_.reset();
                    return false;
                }
            }
            q = insertSamples_.get();
        } else {
            partial = std::make_unique<QSqlQuery>(database());
            partial->prepare(SamplesInsert(rows));
            q = partial.get();
        }
        for (int i = 0; i < rows; ++i) {
            const LabSample& s = samples[start + i];
            const qint64 quantity = quantityId(s.quantity, s.unit, error);
            if (quantity == 0) {
                return false;
            }
            // Values are bound by position because a kept statement is filled again and again:
            // each run overwrites all 800 places, so nothing remains from the run before.
            q->bindValue(i * 4, board);
            q->bindValue(i * 4 + 1, quantity);
            q->bindValue(i * 4 + 2, s.tMs);
            q->bindValue(i * 4 + 3, s.value);
            lastMs = std::max(lastMs, s.tMs);
        }
        if (!exec(*q, error)) {
            return false;
        }
        // Only the values new to the database come back: they, and only
        // they, go into the buckets, so a backlog that overlaps what came
        // live counts once.
        int added = 0;
        while (q->next()) {
            ++added;
            const qint64 quantity = q->value(0).toLongLong();
            const qint64 t = q->value(1).toLongLong();
            const double v = q->value(2).toDouble();
            for (const qint64 width : HubSchema::kBucketWidthsMs) {
                // Integer division rounds down to the bucket's start: with a width of 60000, a
                // sample at 125000 falls into the bucket starting at 120000. The sample goes into
                // one bucket of each width.
                Bucket& b = (*buckets)[{board, quantity, width, t / width * width}];
                b.n += 1;
                b.min = std::min(b.min, v);
                b.max = std::max(b.max, v);
                b.sum += v;
            }
        }
        // Releases the result so that the kept statement can be bound again and is not left active
        // when the transaction commits.
        q->finish();
        counts->samplesAdded += added;
        counts->samplesKnown += rows - added;
    }
    QSqlQuery q(database());
    q.prepare(QStringLiteral("UPDATE boards SET last_ms = ? WHERE id = ? AND last_ms < ?"));
    q.addBindValue(lastMs);
    q.addBindValue(board);
    q.addBindValue(lastMs);
    return exec(q, error);
}

// Adds what the new values bring to each bucket, many buckets a statement.
bool HubStore::writeBuckets(const Buckets& buckets, QString* error) {
    // Eight values a row make 800 per statement, the same size as the sample insert.
    constexpr int kRowsPerStatement = 100;
    // PostgreSQL's MIN and MAX are aggregates only and LEAST and GREATEST compare two values;
    // SQLite uses MIN and MAX with two arguments for that.
    const QString least =
        dialect_ == HubSchema::Dialect::Postgres ? QStringLiteral("LEAST") : QStringLiteral("MIN");
    const QString greatest = dialect_ == HubSchema::Dialect::Postgres ? QStringLiteral("GREATEST")
                                                                      : QStringLiteral("MAX");
    auto statement = [&](int rows) {
        QString sql = QStringLiteral(
            "INSERT INTO buckets (board_id, quantity_id, width_ms, start_ms, n, vmin, vmax, vsum) "
            "VALUES ");
        for (int i = 0; i < rows; ++i) {
            sql += i == 0 ? QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?)")
                          : QStringLiteral(", (?, ?, ?, ?, ?, ?, ?, ?)");
        }
        // "excluded" is the row that was offered. A stored bucket with n 3, minimum 1.5 and sum 6
        // that meets n 2, minimum 1.0 and sum 3 becomes n 5, minimum 1.0 and sum 9. PostgreSQL
        // refuses to update one row twice in a statement, so the keys must differ, as they do in a
        // map.
        return sql +
               QStringLiteral(
                   " ON CONFLICT (board_id, quantity_id, width_ms, start_ms) DO UPDATE SET "
                   "n = buckets.n + excluded.n, vmin = %1(buckets.vmin, excluded.vmin), "
                   "vmax = %2(buckets.vmax, excluded.vmax), vsum = buckets.vsum + excluded.vsum")
                   .arg(least, greatest);
    };
    auto it = buckets.begin();
    while (it != buckets.end()) {
        const int rows = int(std::min<std::size_t>(kRowsPerStatement,
                                                   std::size_t(std::distance(it, buckets.end()))));
        if (rows == kRowsPerStatement && !upsertBuckets_) {
            upsertBuckets_ = std::make_unique<QSqlQuery>(database());
            if (!upsertBuckets_->prepare(statement(rows))) {
                *error = upsertBuckets_->lastError().text();
                upsertBuckets_.reset();
                return false;
            }
        }
        std::unique_ptr<QSqlQuery> partial;
        // May be null when no full statement was ever needed; in that case `rows` is below the
        // full size and the branch below supplies the query.
        QSqlQuery* q = upsertBuckets_.get();
        if (rows != kRowsPerStatement) {
            partial = std::make_unique<QSqlQuery>(database());
            partial->prepare(statement(rows));
            q = partial.get();
        }
        // The inner loop also moves the outer iterator, so the next statement begins at the first
        // bucket not yet sent.
        for (int i = 0; i < rows; ++i, ++it) {
            const auto& [board, quantity, width, start] = it->first;
            const Bucket& b = it->second;
            q->bindValue(i * 8, board);
            q->bindValue(i * 8 + 1, quantity);
            q->bindValue(i * 8 + 2, width);
            q->bindValue(i * 8 + 3, start);
            q->bindValue(i * 8 + 4, b.n);
            q->bindValue(i * 8 + 5, b.min);
            q->bindValue(i * 8 + 6, b.max);
            q->bindValue(i * 8 + 7, b.sum);
        }
        if (!exec(*q, error)) {
            return false;
        }
    }
    return true;
}

// Called within write() the record is part of the batch; called with no transaction open it is
// committed at once.
bool HubStore::audit(const AuditEntry& e) {
    QSqlQuery q(database());
    q.prepare(
        QStringLiteral("INSERT INTO audit (t_ms, actor, peer, action, target, outcome, detail) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(e.tMs);
    q.addBindValue(Text(e.actor));
    q.addBindValue(Text(e.peer));
    q.addBindValue(Text(e.action));
    q.addBindValue(Text(e.target));
    q.addBindValue(Text(e.outcome));
    q.addBindValue(Text(e.detail));
    return q.exec();
}

bool HubStore::recordAlert(const AlertRecord& a) {
    QSqlQuery q(database());
    q.prepare(
        QStringLiteral("INSERT INTO alerts (t_ms, rule, kind, node, board, subject, channel, "
                       "target, outcome, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(a.tMs);
    // The order of this list must match the column list above. All are text, so a swap would be
    // stored without any error.
    for (const QString* s : {&a.rule, &a.kind, &a.node, &a.board, &a.subject, &a.channel, &a.target,
                             &a.outcome, &a.detail}) {
        q.addBindValue(Text(*s));
    }
    return q.exec();
}

// Newest first, so the limit cuts off the oldest; the id settles the order of records with equal
// times. A failed query gives an empty list, the same as no records.
QVector<AlertRecord> HubStore::alertLog(qint64 fromMs, int limit) {
    QVector<AlertRecord> out;
    QSqlQuery q(database());
    q.prepare(
        QStringLiteral("SELECT t_ms, rule, kind, node, board, subject, channel, target, "
                       "outcome, detail FROM alerts WHERE t_ms >= ? "
                       "ORDER BY t_ms DESC, id DESC LIMIT ?"));
    q.addBindValue(fromMs);
    q.addBindValue(limit);
    if (q.exec()) {
        while (q.next()) {
            // Fields are filled by position: the SELECT's column order must follow the order of
            // the struct's members.
            out.append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                        q.value(3).toString(), q.value(4).toString(), q.value(5).toString(),
                        q.value(6).toString(), q.value(7).toString(), q.value(8).toString(),
                        q.value(9).toString()});
        }
    }
    return out;
}

// Returns at most `points` steps over [fromMs, toMs), each with its first time, minimum, maximum,
// mean and count. Steps without data are left out, so the points need not be evenly spaced.
// Unknown names, an empty range or no points asked for give an empty result.
HubStore::History HubStore::history(const QString& node, const QString& board,
                                    const QString& quantity, qint64 fromMs, qint64 toMs,
                                    int points) {
    History h;
    const qint64 b = findBoard(node, board);
    const qint64 quantityKey = findQuantity(quantity);
    if (b == 0 || quantityKey == 0 || toMs <= fromMs || points <= 0) {
        return h;
    }
    // Rounded up so the steps cover the range: 1000 ms in 300 points gives (1000 + 299) / 300 = 4
    // ms, which makes 250 steps. Rounding down to 3 ms would make 334.
    h.stepMs = std::max<qint64>(1, (toMs - fromMs + points - 1) / points);
    // The last width that fits wins, so the list must run from narrow to wide. If even the
    // narrowest is wider than a step, the source width stays 0 and the raw samples are read.
    for (const qint64 width : HubSchema::kBucketWidthsMs) {
        if (width <= h.stepMs) {
            h.sourceWidthMs = width;
        }
    }
    QSqlQuery q(database());
    // The rows are read once from first to last, so Qt need not keep those already passed.
    q.setForwardOnly(true);
    if (h.sourceWidthMs == 0) {
        q.prepare(QStringLiteral(
            "SELECT (t_ms - ?) / ? AS k, MIN(t_ms), MIN(value), MAX(value), AVG(value), COUNT(*) "
            "FROM samples WHERE board_id = ? AND quantity_id = ? AND t_ms >= ? AND t_ms < ? "
            "GROUP BY k ORDER BY k"));
        q.addBindValue(fromMs);
        q.addBindValue(h.stepMs);
        q.addBindValue(b);
        q.addBindValue(quantityKey);
        q.addBindValue(fromMs);
        q.addBindValue(toMs);
    } else {
        // Buckets that begin before `fromMs` are drawn at their own start; the
        // step covers them too, so there are never more than `points`.
        const qint64 base = fromMs / h.sourceWidthMs * h.sourceWidthMs;
        // With hour-wide buckets, 5400000 to 12600000 in 2 points gives a step of 3600000 and a
        // base of 3600000. Three buckets start from there on, so the step grows to 4500000 and
        // they fall into two groups.
        h.stepMs = std::max<qint64>(h.stepMs, (toMs - base + points - 1) / points);
        // The mean is the total sum over the total count, so fuller buckets weigh more. One value
        // of 10 and three that sum to 60 give 70 / 4 = 17.5, where averaging the two means would
        // give 15. The cast keeps the division in floating point.
        q.prepare(QStringLiteral(
            "SELECT (start_ms - ?) / ? AS k, MIN(start_ms), MIN(vmin), MAX(vmax), "
            "SUM(vsum) / CAST(SUM(n) AS DOUBLE PRECISION), SUM(n) FROM buckets "
            "WHERE board_id = ? AND quantity_id = ? AND width_ms = ? AND start_ms >= ? "
            "AND start_ms < ? GROUP BY k ORDER BY k"));
        q.addBindValue(base);
        q.addBindValue(h.stepMs);
        q.addBindValue(b);
        q.addBindValue(quantityKey);
        q.addBindValue(h.sourceWidthMs);
        q.addBindValue(base);
        q.addBindValue(toMs);
    }
    // The step and source width are already filled in here; only the points are missing.
    if (!q.exec()) {
        return h;
    }
    while (q.next()) {
        h.points.append({q.value(1).toLongLong(), q.value(2).toDouble(), q.value(3).toDouble(),
                         q.value(4).toDouble(), q.value(5).toLongLong()});
    }
    return h;
}

// The range includes `fromMs` and excludes `toMs`, so adjoining ranges do not return an event
// twice. The newest come first, and the limit drops the oldest.
QVector<HubStore::StoredEvent> HubStore::events(const QString& node, const QString& board,
                                                qint64 fromMs, qint64 toMs, int limit) {
    QVector<StoredEvent> out;
    const qint64 b = findBoard(node, board);
    if (b == 0) {
        return out;
    }
    QSqlQuery q(database());
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT t_ms, kind, body FROM events WHERE board_id = ? AND t_ms >= ? "
                       "AND t_ms < ? ORDER BY t_ms DESC, id DESC LIMIT ?"));
    q.addBindValue(b);
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    q.addBindValue(limit);
    if (q.exec()) {
        while (q.next()) {
            out.append({q.value(0).toLongLong(), q.value(1).toString(), ObjectOf(q.value(2))});
        }
    }
    return out;
}

// Works from buckets because writeSamples puts each new sample into every width, so the widest
// ones name the same quantities with far fewer rows to scan. An unknown board has id 0, matches
// nothing and gives an empty list.
QStringList HubStore::quantities(const QString& node, const QString& board) {
    QStringList out;
    const qint64 b = findBoard(node, board);
    QSqlQuery q(database());
    q.setForwardOnly(true);
    // The widest buckets are few: one row per quantity and hour.
    q.prepare(
        QStringLiteral("SELECT DISTINCT q.name FROM buckets k JOIN quantities q "
                       "ON q.id = k.quantity_id WHERE k.board_id = ? AND k.width_ms = ? "
                       "ORDER BY q.name"));
    q.addBindValue(b);
    // Takes the last width as the widest, which again needs the list in ascending order.
    q.addBindValue(HubSchema::kBucketWidthsMs[std::size(HubSchema::kBucketWidthsMs) - 1]);
    if (q.exec()) {
        while (q.next()) {
            out.append(q.value(0).toString());
        }
    }
    return out;
}

QHash<QString, QString> HubStore::units() {
    QHash<QString, QString> out;
    QSqlQuery q(database());
    if (q.exec(QStringLiteral("SELECT name, unit FROM quantities"))) {
        while (q.next()) {
            out.insert(q.value(0).toString(), q.value(1).toString());
        }
    }
    return out;
}

QVector<HubStore::NodeRow> HubStore::nodes() {
    QVector<NodeRow> out;
    QSqlQuery q(database());
    if (q.exec(
            QStringLiteral("SELECT name, online, status, last_seen_ms FROM nodes ORDER BY name"))) {
        while (q.next()) {
            out.append({q.value(0).toString(), q.value(1).toInt() != 0, ObjectOf(q.value(2)),
                        q.value(3).toLongLong()});
        }
    }
    return out;
}

// The two times differ in meaning: state_ms belongs to the stored state, while last_ms is the
// latest sample or event written for the board.
QVector<HubStore::BoardRow> HubStore::boards() {
    QVector<BoardRow> out;
    QSqlQuery q(database());
    if (q.exec(QStringLiteral("SELECT n.name, b.name, b.state, b.state_ms, b.last_ms FROM boards b "
                              "JOIN nodes n ON n.id = b.node_id ORDER BY n.name, b.name"))) {
        while (q.next()) {
            out.append({q.value(0).toString(), q.value(1).toString(), ObjectOf(q.value(2)),
                        q.value(3).toLongLong(), q.value(4).toLongLong()});
        }
    }
    return out;
}

QVector<AuditEntry> HubStore::auditLog(qint64 fromMs, int limit) {
    QVector<AuditEntry> out;
    QSqlQuery q(database());
    q.prepare(
        QStringLiteral("SELECT t_ms, actor, peer, action, target, outcome, detail FROM audit "
                       "WHERE t_ms >= ? ORDER BY t_ms DESC, id DESC LIMIT ?"));
    q.addBindValue(fromMs);
    q.addBindValue(limit);
    if (q.exec()) {
        while (q.next()) {
            out.append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                        q.value(3).toString(), q.value(4).toString(), q.value(5).toString(),
                        q.value(6).toString()});
        }
    }
    return out;
}

// Counts raw samples in [fromMs, toMs). Unknown names join to nothing and give 0, while -1 is kept
// for a query that failed, so callers can tell the two apart.
qint64 HubStore::sampleCount(const QString& node, const QString& board, const QString& quantity,
                             qint64 fromMs, qint64 toMs) {
    QSqlQuery q(database());
    q.prepare(
        QStringLiteral("SELECT COUNT(*) FROM samples s JOIN boards b ON b.id = s.board_id "
                       "JOIN nodes n ON n.id = b.node_id JOIN quantities q "
                       "ON q.id = s.quantity_id WHERE n.name = ? AND b.name = ? "
                       "AND q.name = ? AND s.t_ms >= ? AND s.t_ms < ?"));
    q.addBindValue(node);
    q.addBindValue(board);
    q.addBindValue(quantity);
    q.addBindValue(fromMs);
    q.addBindValue(toMs);
    return q.exec() && q.next() ? q.value(0).toLongLong() : -1;
}
