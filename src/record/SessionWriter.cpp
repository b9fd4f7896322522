#include "record/SessionWriter.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QVariant>
#include <algorithm>
#include <chrono>

#include "board/DeviceTypes.h"
#include "board/Quantities.h"
#include "record/SessionFolder.h"

namespace {

constexpr int kSessionFormat = 1;
constexpr int kCapCheckIntervalMs = 60'000;
constexpr int kCheckpointIntervalMs = 2'000;
// SQLite's result code for a full disk or a file over its size limit.
constexpr int kSqliteFull = 13;
constexpr size_t kMaxTransaction = 2000;
constexpr size_t kRowsPerInsert = 50;
constexpr qint64 kNearlyFullBytes = 1024 * 1024;

std::atomic<int> g_connectionCounter{0};

QString Json(const QStringList& list) {
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

QString Json(const QList<QPair<QString, QString>>& pairs) {
    QJsonObject object;
    for (const auto& [name, value] : pairs)
        object.insert(name, value);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// SQL NULL is refused by the columns; an empty text is what was meant.
QString Text(const QString& s) {
    return s.isNull() ? QStringLiteral("") : s;
}

// SQLite says "full" only for ENOSPC; a file over its size limit or a quota
// shows as an I/O error, so the free space decides too.
bool IsDiskFull(const QSqlError& error, const QString& folder) {
    if (error.nativeErrorCode().toInt() == kSqliteFull)
        return true;
    QStorageInfo storage(folder);
    return storage.isValid() && storage.bytesAvailable() < kNearlyFullBytes;
}

// Keeps one database connection for the life of the writer's thread.
class Connection {
public:
    explicit Connection(const QString& path)
        // The counter's address tells this copy of the code from the one in
        // the other module: both use the one connection registry of Qt SQL.
        : m_name(QStringLiteral("pv_record_%1_%2")
                     .arg(quintptr(&g_connectionCounter), 0, 16)
                     .arg(g_connectionCounter.fetch_add(1))) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~Connection() {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    QSqlDatabase Db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

}  // namespace

QString FormatUtcIso(qint64 msSinceEpoch) {
    // Formatting the date is the costly part; samples come many per second, so
    // the second's text is kept and only the milliseconds are written anew.
    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local QString cachedPrefix;
    const qint64 second = msSinceEpoch >= 0 ? msSinceEpoch / 1000 : (msSinceEpoch - 999) / 1000;
    const int ms = static_cast<int>(msSinceEpoch - second * 1000);
    if (second != cachedSecond) {
        cachedSecond = second;
        cachedPrefix = QDateTime::fromSecsSinceEpoch(second, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."));
    }
    QString text = cachedPrefix;
    text += QLatin1Char(static_cast<char>('0' + ms / 100));
    text += QLatin1Char(static_cast<char>('0' + ms / 10 % 10));
    text += QLatin1Char(static_cast<char>('0' + ms % 10));
    text += QLatin1Char('Z');
    return text;
}

SessionWriter::SessionWriter(Options options, SessionHeader header, qint64 startMonoNs,
                             qint64 startUtcMs, Callbacks callbacks)
    : m_options(std::move(options)),
      m_header(std::move(header)),
      m_startMonoNs(startMonoNs),
      m_startUtcMs(startUtcMs),
      m_callbacks(std::move(callbacks)) {
    m_queue.reserve(1024);
    m_thread = std::thread([this] { Run(); });
}

SessionWriter::~SessionWriter() {
    Finish();
    Join();
}

bool SessionWriter::Push(Entry&& entry) {
    if (m_stopped.load(std::memory_order_relaxed))
        return false;
    {
        std::lock_guard lock(m_mutex);
        if (static_cast<int>(m_queue.size()) < m_options.queueCapacity) {
            m_queue.push_back(std::move(entry));
            return true;
        }
    }
    m_droppedSinceWrite.fetch_add(1);
    m_droppedTotal.fetch_add(1);
    return false;
}

void SessionWriter::Finish() {
    {
        std::lock_guard lock(m_mutex);
        m_finish = true;
    }
    m_wake.notify_one();
}

void SessionWriter::Join() {
    if (m_thread.joinable())
        m_thread.join();
}

int SessionWriter::Backlog() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_queue.size());
}

void SessionWriter::Run() {
    // The failure is told once, by whoever shows it to the user.
    auto fail = [this](const QString& message) {
        m_stopped = true;
        if (m_callbacks.failed)
            m_callbacks.failed(message);
    };
    auto finishThread = [this] {
        m_stopped = true;
        m_done = true;
    };

    if (!SessionFolder::MakeFolder(m_options.folder)) {
        fail(QStringLiteral("The session record could not start: the data folder %1 cannot be "
                            "created. Choose another data folder.")
                 .arg(m_options.folder));
        return finishThread();
    }
    // What a killed program left only in its log goes into its file before
    // anything else is written.
    SessionFolder::CheckpointLeftovers(m_options.folder);
    QString path;
    QString claimError;
    // Held for the session's life: no other program's cap removes the file.
    std::unique_ptr<QLockFile> sessionLock = SessionFolder::CreateSession(
        m_options.folder, QDateTime::fromMSecsSinceEpoch(m_startUtcMs, Qt::UTC), &path,
        &claimError);
    if (!sessionLock) {
        fail(QStringLiteral("The session record could not start: %1. Choose another data "
                            "folder.")
                 .arg(claimError));
        return finishThread();
    }
    const auto describe = [this, &path](const QSqlError& error) {
        if (IsDiskFull(error, m_options.folder)) {
            return QStringLiteral(
                       "The session record stopped: the disk is full. What was recorded "
                       "until now is kept in %1. Free some space or choose another "
                       "data folder; the next connection starts a new record.")
                .arg(path);
        }
        return QStringLiteral(
                   "The session record stopped: %1 could not be written (%2). What was "
                   "recorded until now is kept. Check the free space and the data "
                   "folder; the next connection starts a new record.")
            .arg(path, error.text());
    };

    std::vector<Entry> batch;
    {
        Connection connection(path);
        QSqlDatabase db = connection.Db();
        QSqlQuery q(db);
        bool ok = db.isOpen();
        // WAL with synchronous=NORMAL: a committed transaction survives the
        // program's death; only a power cut may lose the last one. Rows are
        // only appended, so a small page cache (256 KiB, not the default
        // 2 MiB) does: the record costs the window little memory.
        for (const char* sql :
             {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-256",
              "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
              "CREATE TABLE samples(id INTEGER PRIMARY KEY, quantity TEXT NOT NULL, "
              "value REAL NOT NULL, unit TEXT NOT NULL, utc TEXT NOT NULL, "
              "mono_ns INTEGER NOT NULL)",
              "CREATE TABLE events(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
              "source TEXT NOT NULL, text TEXT NOT NULL, verdict TEXT NOT NULL, "
              "utc TEXT NOT NULL, mono_ns INTEGER NOT NULL)"}) {
            if (!ok)
                break;
            ok = q.exec(QString::fromLatin1(sql));
        }
        QSqlQuery metaInsert(db);
        ok = ok && metaInsert.prepare(
                       QStringLiteral("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
        auto putMeta = [&metaInsert](const QString& key, const QString& value) {
            metaInsert.bindValue(0, Text(key));
            metaInsert.bindValue(1, Text(value));
            return metaInsert.exec();
        };
        if (ok) {
            ok = db.transaction() &&
                 putMeta(QStringLiteral("format"), QString::number(kSessionFormat)) &&
                 putMeta(QStringLiteral("program_version"), m_header.programVersion) &&
                 putMeta(QStringLiteral("firmware_date"), m_header.firmwareDate) &&
                 putMeta(QStringLiteral("drivers"), Json(m_header.drivers)) &&
                 putMeta(QStringLiteral("slots"), Json(m_header.sensorSlots)) &&
                 putMeta(QStringLiteral("limits"), Json(m_header.limits)) &&
                 putMeta(QStringLiteral("protocol_name"), m_header.protocolName) &&
                 putMeta(QStringLiteral("protocol_checksum"), m_header.protocolChecksum) &&
                 putMeta(QStringLiteral("board_name"), m_header.boardName) &&
                 putMeta(QStringLiteral("board_identity"), m_header.boardIdentity) &&
                 putMeta(QStringLiteral("started_utc"), FormatUtcIso(m_startUtcMs)) &&
                 putMeta(QStringLiteral("started_mono_ns"), QString::number(m_startMonoNs)) &&
                 db.commit();
        }
        if (!ok) {
            const QSqlError error = db.lastError().isValid()  ? db.lastError()
                                    : q.lastError().isValid() ? q.lastError()
                                                              : metaInsert.lastError();
            if (!db.isOpen()) {
                fail(QStringLiteral("The session record could not start: %1 cannot be opened "
                                    "(%2). Choose another data folder.")
                         .arg(path, db.lastError().text()));
            } else if (IsDiskFull(error, m_options.folder)) {
                fail(describe(error));
            } else {
                // The file was made for this session a moment ago; what fails now
                // is the database, not the space for it.
                fail(QStringLiteral("The session record could not start: %1 could not be set "
                                    "up (%2). Check that no other program writes into the "
                                    "data folder, or choose another one; the next connection "
                                    "starts a new record.")
                         .arg(path, error.text()));
            }
            return finishThread();
        }
        // The header in the file itself, not only in the log: a copy of the
        // file alone is a session from the start.
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
        q.finish();  // its result row would hold up the next commit
        if (m_callbacks.started)
            m_callbacks.started(path);
        SessionFolder::EnforceCap(m_options.folder, m_options.folderCapBytes, path);

        QString keys[kSensorKindCount];
        QString units[kSensorKindCount];
        QString setpointKeys[kSensorKindCount];
        for (int k = 0; k < kSensorKindCount; ++k) {
            keys[k] = QuantityKey(static_cast<SensorKind>(k));
            units[k] = QuantityUnit(static_cast<SensorKind>(k));
            setpointKeys[k] = QLatin1String(kSetpointKeyPrefix) + keys[k];
        }
        QSqlQuery sampleInsert(db);
        QSqlQuery eventInsert(db);
        sampleInsert.prepare(QStringLiteral(
            "INSERT INTO samples(quantity, value, unit, utc, mono_ns) VALUES(?, ?, ?, ?, ?)"));
        QSqlQuery multiInsert(db);
        {
            QString sql =
                QStringLiteral("INSERT INTO samples(quantity, value, unit, utc, mono_ns) VALUES");
            for (size_t r = 0; r < kRowsPerInsert; ++r)
                sql += r == 0 ? QStringLiteral("(?, ?, ?, ?, ?)")
                              : QStringLiteral(", (?, ?, ?, ?, ?)");
            multiInsert.prepare(sql);
        }
        eventInsert.prepare(
            QStringLiteral("INSERT INTO events(kind, source, text, verdict, utc, "
                           "mono_ns) VALUES(?, ?, ?, ?, ?, ?)"));

        auto lastCapCheck = std::chrono::steady_clock::now();
        auto lastCheckpoint = lastCapCheck;
        bool logAhead = false;  // committed rows that are in the log only
        // SQLite copies its log into the file only every few megabytes; a
        // file copied alone, or the log lost, would miss that much. False
        // when the file is gone: what follows would go where nobody finds it.
        auto checkpointDue = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (!logAhead ||
                now - lastCheckpoint < std::chrono::milliseconds(kCheckpointIntervalMs))
                return true;
            lastCheckpoint = now;
            logAhead = false;
            if (!QFileInfo::exists(path)) {
                fail(QStringLiteral("The session record stopped: %1 was deleted or moved while "
                                    "it was recorded. Check what else removes files from the "
                                    "data folder; the next connection starts a new record.")
                         .arg(path));
                return false;
            }
            q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
            q.finish();  // its result row would hold up the next commit
            return true;
        };
        bool finishing = false;
        while (!finishing) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(m_options.flushIntervalMs),
                                [this] { return m_finish; });
                finishing = m_finish;
                batch.swap(m_queue);
            }
            const quint64 dropped = m_droppedSinceWrite.exchange(0);
            if (batch.empty() && dropped == 0 && !finishing) {
                if (!checkpointDue())
                    break;
                continue;
            }
            if (finishing) {
                Entry end;
                end.type = Entry::Type::Meta;
                end.a = QStringLiteral("ended_utc");
                end.b = FormatUtcIso(QDateTime::currentMSecsSinceEpoch());
                batch.push_back(std::move(end));
            }
            if (dropped > 0 && !batch.empty()) {
                // Said at the time of the first entry written after the gap.
                Entry note;
                note.type = Entry::Type::Event;
                note.monoNs = batch.front().monoNs;
                note.utcMs = batch.front().utcMs;
                note.a = SessionEventKindName(SessionEventKind::Recorder);
                note.b = QStringLiteral("recorder");
                note.c =
                    QStringLiteral("%1 entries dropped: the disk could not keep up").arg(dropped);
                batch.push_back(std::move(note));
            }

            // Big backlogs go in several transactions, so a disk that fills up
            // keeps all but the last few thousand rows.
            bool written = true;
            QSqlError error;
            for (size_t first = 0; written && first < batch.size(); first += kMaxTransaction) {
                written = db.transaction();
                error = db.lastError();
                const size_t end = std::min(batch.size(), first + kMaxTransaction);
                for (size_t i = first; i < end; ++i) {
                    const Entry& e = batch[i];
                    if (!written)
                        break;
                    // A run of samples goes kRowsPerInsert rows to a statement: the
                    // statement's own cost is most of a row's.
                    if (i + kRowsPerInsert <= end &&
                        std::all_of(
                            batch.begin() + qsizetype(i),
                            batch.begin() + qsizetype(i + kRowsPerInsert), [](const Entry& x) {
                                return x.type != Entry::Type::Event && x.type != Entry::Type::Meta;
                            })) {
                        int p = 0;
                        for (size_t r = i; r < i + kRowsPerInsert; ++r) {
                            const Entry& x = batch[r];
                            const int k =
                                x.quantity >= 0 && x.quantity < kSensorKindCount ? x.quantity : 0;
                            multiInsert.bindValue(
                                p++, x.type == Entry::Type::Sample ? keys[k] : setpointKeys[k]);
                            multiInsert.bindValue(p++, x.value);
                            multiInsert.bindValue(p++, Text(units[k]));
                            multiInsert.bindValue(p++, FormatUtcIso(x.utcMs));
                            multiInsert.bindValue(p++, x.monoNs);
                        }
                        written = multiInsert.exec();
                        if (!written)
                            error = multiInsert.lastError();
                        i += kRowsPerInsert - 1;
                        continue;
                    }
                    switch (e.type) {
                        case Entry::Type::Sample:
                        case Entry::Type::Setpoint: {
                            const int k =
                                e.quantity >= 0 && e.quantity < kSensorKindCount ? e.quantity : 0;
                            sampleInsert.bindValue(
                                0, e.type == Entry::Type::Sample ? keys[k] : setpointKeys[k]);
                            sampleInsert.bindValue(1, e.value);
                            sampleInsert.bindValue(2, Text(units[k]));
                            sampleInsert.bindValue(3, FormatUtcIso(e.utcMs));
                            sampleInsert.bindValue(4, e.monoNs);
                            written = sampleInsert.exec();
                            if (!written)
                                error = sampleInsert.lastError();
                            break;
                        }
                        case Entry::Type::Event:
                            eventInsert.bindValue(0, Text(e.a));
                            eventInsert.bindValue(1, Text(e.b));
                            eventInsert.bindValue(2, Text(e.c));
                            eventInsert.bindValue(3, Text(e.d));
                            eventInsert.bindValue(4, FormatUtcIso(e.utcMs));
                            eventInsert.bindValue(5, e.monoNs);
                            written = eventInsert.exec();
                            if (!written)
                                error = eventInsert.lastError();
                            break;
                        case Entry::Type::Meta:
                            written = putMeta(e.a, e.b);
                            if (!written)
                                error = metaInsert.lastError();
                            break;
                    }
                }
                if (written) {
                    written = db.commit();
                    if (!written)
                        error = db.lastError();
                }
            }
            batch.clear();
            if (!written) {
                db.rollback();
                fail(describe(error));
                break;
            }
            logAhead = true;
            if (!checkpointDue())
                break;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastCapCheck > std::chrono::milliseconds(kCapCheckIntervalMs)) {
                lastCapCheck = now;
                SessionFolder::EnforceCap(m_options.folder, m_options.folderCapBytes, path);
            }
        }
        m_stopped = true;
        // Everything into the file, also when a reader keeps the log open; after
        // a full disk this may fail, and the next start does it.
        q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        sampleInsert.finish();
        multiInsert.finish();
        eventInsert.finish();
        metaInsert.finish();
        q.finish();
    }
    sessionLock.reset();
    if (m_callbacks.finished)
        m_callbacks.finished(path);
    finishThread();
}
