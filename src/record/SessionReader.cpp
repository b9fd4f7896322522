/*
 * Reads a session's SQLite file over a Qt SQL connection of its own and turns the meta, samples
 * and events tables into a map, row callbacks and a summary. The constructor decides whether the
 * file is usable; when it is not, the reading methods return empty results or false. Queries find
 * the connection again by its name rather than through a stored handle. Filtered queries are built
 * in two halves, Where for the SQL text and Bind for the values, which must agree on the
 * conditions.
 */
#include "record/SessionReader.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>

#include "board/DeviceTypes.h"
#include "board/Quantities.h"
#include "record/SessionTypes.h"

namespace {
// Qt's connection names are shared by the whole process, so the counter is atomic for readers made
// on different threads.
std::atomic<int> g_readerCounter{0};

// Binds the filter's bounds; the values never become part of the SQL text.
QString Where(const SessionReader::Filter& f) {
    // The monotonic bounds are always in the text, since the defaults of Filter span the full
    // qint64 range. The leading space lets the clause follow a table name directly.
    QString where =
        QStringLiteral(" WHERE id > :after AND mono_ns >= :fromMono AND mono_ns <= :toMono");
    // UTC bounds are compared as text, which matches time order only while both sides are ISO
    // texts of the same form.
    if (!f.fromUtc.isEmpty())
        where += QStringLiteral(" AND utc >= :fromUtc");
    if (!f.toUtc.isEmpty())
        where += QStringLiteral(" AND utc <= :toUtc");
    return where;
}

// Tests the same conditions as Where, so that each placeholder in the text gets its value. A bound
// added to one must be added to the other.
void Bind(QSqlQuery& q, const SessionReader::Filter& f) {
    q.bindValue(QStringLiteral(":after"), f.afterId);
    q.bindValue(QStringLiteral(":fromMono"), f.fromMonoNs);
    q.bindValue(QStringLiteral(":toMono"), f.toMonoNs);
    if (!f.fromUtc.isEmpty())
        q.bindValue(QStringLiteral(":fromUtc"), f.fromUtc);
    if (!f.toUtc.isEmpty())
        q.bindValue(QStringLiteral(":toUtc"), f.toUtc);
}

// Sort rank of a quantity key. With N for kSensorKindCount, kind 3 ranks 3 and its setpoint N + 3,
// so setpoints follow the measured values. A key of kind 0 goes behind both, at 2N, or 3N as a
// setpoint.
int QuantityOrder(const QString& key) {
    const bool setpoint = key.startsWith(QLatin1String(kSetpointKeyPrefix));
    const QString base = setpoint ? key.mid(int(qstrlen(kSetpointKeyPrefix))) : key;
    const int kind = static_cast<int>(QuantityFromKey(base));
    return (setpoint ? kSensorKindCount : 0) + (kind == 0 ? 2 * kSensorKindCount : kind);
}
}  // namespace

SessionReader::SessionReader(const QString& path)
    : m_path(path),
      // Unique across the modules that carry this code (see SessionWriter).
      m_connection(QStringLiteral("pv_reader_%1_%2")
                       .arg(quintptr(&g_readerCounter), 0, 16)
                       .arg(g_readerCounter.fetch_add(1))) {
    // Checked first because SQLite would create a missing file on opening it.
    if (!QFileInfo(path).isFile()) {
        m_error = QStringLiteral("%1 is not a session file. Check the name or path.").arg(path);
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(path);
    if (!db.open()) {
        m_error = QStringLiteral("%1 cannot be opened: %2").arg(path, db.lastError().text());
        return;
    }
    QSqlQuery q(db);
    // SQLite reads the file's content only when a query needs it, so a file of another kind can
    // pass open() and fail here. The format entry must exist; its value is not compared.
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'format'")) || !q.next()) {
        m_error = QStringLiteral("%1 is not a session record of this program.").arg(path);
        return;
    }
    m_open = true;
}

SessionReader::~SessionReader() {
    {
        // The inner scope ends the handle's life before removeDatabase, which expects no handle
        // still in use. The handle is invalid when the constructor returned before adding a
        // connection.
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Queries the table afresh at each call, so entries a writer added since the last call are seen.
QMap<QString, QString> SessionReader::Meta() const {
    QMap<QString, QString> meta;
    if (!m_open)
        return meta;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (q.exec(QStringLiteral("SELECT key, value FROM meta"))) {
        while (q.next())
            meta.insert(q.value(0).toString(), q.value(1).toString());
    }
    return meta;
}

qint64 SessionReader::StartMonoNs() const {
    return Meta().value(QStringLiteral("started_mono_ns")).toLongLong();
}

qint64 SessionReader::StartUtcMs() const {
    return QDateTime::fromString(Meta().value(QStringLiteral("started_utc")), Qt::ISODateWithMs)
        .toMSecsSinceEpoch();
}

QList<QPair<QString, QString>> SessionReader::Quantities(const Filter& filter) const {
    QList<QPair<QString, QString>> list;
    if (!m_open)
        return list;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT DISTINCT quantity, unit FROM samples") + Where(filter));
    Bind(q, filter);
    if (!q.exec()) {
        m_error = q.lastError().text();
        return list;
    }
    while (q.next())
        list.append({q.value(0).toString(), q.value(1).toString()});
    // A stable sort keeps entries of equal rank, such as one quantity stored with two units, in
    // the order the query gave them.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return QuantityOrder(a.first) < QuantityOrder(b.first);
    });
    return list;
}

bool SessionReader::ForEachSample(const Filter& filter,
                                  const std::function<bool(const Sample&)>& fn) const {
    if (!m_open)
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // Forward only, so Qt need not cache the rows already passed of a big session.
    q.setForwardOnly(true);
    // Rows with the same time are ordered by id, so their sequence is the same on each read.
    q.prepare(QStringLiteral("SELECT id, quantity, value, unit, utc, mono_ns FROM samples") +
              Where(filter) +
              (filter.inIdOrder ? QStringLiteral(" ORDER BY id")
                                : QStringLiteral(" ORDER BY mono_ns, id")));
    Bind(q, filter);
    if (!q.exec()) {
        m_error = q.lastError().text();
        return false;
    }
    // One object is refilled for each row; fn has to copy what it wants to keep after it returns.
    Sample s;
    while (q.next()) {
        s.id = q.value(0).toLongLong();
        s.quantity = q.value(1).toString();
        s.value = q.value(2).toDouble();
        s.unit = q.value(3).toString();
        s.utc = q.value(4).toString();
        s.monoNs = q.value(5).toLongLong();
        // Stopping early is not an error: the method still returns true.
        if (!fn(s))
            break;
    }
    return true;
}

// Works like ForEachSample, but always in time order: the filter's inIdOrder has no effect here.
bool SessionReader::ForEachEvent(const Filter& filter,
                                 const std::function<bool(const Event&)>& fn) const {
    if (!m_open)
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id, kind, source, text, verdict, utc, mono_ns FROM events") +
              Where(filter) + QStringLiteral(" ORDER BY mono_ns, id"));
    Bind(q, filter);
    if (!q.exec()) {
        m_error = q.lastError().text();
        return false;
    }
    Event e;
    while (q.next()) {
        e.id = q.value(0).toLongLong();
        e.kind = q.value(1).toString();
        e.source = q.value(2).toString();
        e.text = q.value(3).toString();
        e.verdict = q.value(4).toString();
        e.utc = q.value(5).toString();
        e.monoNs = q.value(6).toLongLong();
        if (!fn(e))
            break;
    }
    return true;
}

qint64 SessionReader::SampleCount() const {
    if (!m_open)
        return 0;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (q.exec(QStringLiteral("SELECT COUNT(*) FROM samples")) && q.next())
        return q.value(0).toLongLong();
    return 0;
}

SessionReader::Summary SessionReader::ReadSummary() const {
    Summary summary;
    if (!m_open)
        return summary;
    // Fetched once and reused, as each call of Meta runs a query.
    const QMap<QString, QString> meta = Meta();
    summary.startUtcMs =
        QDateTime::fromString(meta.value(QStringLiteral("started_utc")), Qt::ISODateWithMs)
            .toMSecsSinceEpoch();
    summary.ended = meta.contains(QStringLiteral("ended_utc"));
    summary.firmwareDate = meta.value(QStringLiteral("firmware_date"));
    // The drivers are stored as the text of a JSON array. A missing or malformed entry parses to
    // an empty array, and elements that are not strings come out empty and are skipped.
    for (const QJsonValue& driver :
         QJsonDocument::fromJson(meta.value(QStringLiteral("drivers")).toUtf8()).array()) {
        if (!driver.toString().isEmpty())
            summary.drivers << driver.toString();
    }
    summary.protocolName = meta.value(QStringLiteral("protocol_name"));
    summary.boardName = meta.value(QStringLiteral("board_name"));
    summary.boardIdentity = meta.value(QStringLiteral("board_identity"));
    const qint64 startMono = meta.value(QStringLiteral("started_mono_ns")).toLongLong();
    // The newest row of each table by its key, which needs no scan.
    qint64 lastMono = startMono;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    for (const char* table : {"samples", "events"}) {
        // A table name cannot be a bound value, so it is put into the text; it comes only from the
        // fixed list above.
        if (q.exec(QStringLiteral("SELECT mono_ns FROM %1 ORDER BY id DESC LIMIT 1")
                       .arg(QLatin1String(table))) &&
            q.next())
            lastMono = std::max(lastMono, q.value(0).toLongLong());
    }
    // Starting at 5e9 ns, with a last sample at 12.5e9 and a last event at 11e9, this gives 7.5 s.
    // Without rows it is 0, and the maximum keeps it from going negative.
    summary.seconds = double(lastMono - startMono) / 1e9;
    // The notes and the first connect event, in one pass over the events.
    const QString note = SessionEventKindName(SessionEventKind::UserNote);
    const QString connect = SessionEventKindName(SessionEventKind::Connect);
    q.prepare(QStringLiteral("SELECT kind, text FROM events WHERE kind IN (?, ?) ORDER BY id"));
    q.addBindValue(note);
    q.addBindValue(connect);
    if (q.exec()) {
        while (q.next()) {
            const QString text = q.value(1).toString();
            if (q.value(0).toString() == note)
                summary.notes << text;
            else if (summary.port.isEmpty())
                summary.port = PortOfConnectEvent(text);
        }
    }
    return summary;
}
