// The hub's database on SQLite and on PostgreSQL: one table of cases, run on
// both. PostgreSQL is a real server the test starts on a Unix socket.
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

#include "HubTestServices.h"
#include "hub/HubStore.h"

// The tests share one PostgreSQL server but no data: each run of a test, once per backend, works
// in a database of its own, numbered by `serial_`.
class TestHubStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void schema_data() { backends(); }
    void schema();
    void upgradeFromVersion1_data() { backends(); }
    void upgradeFromVersion1();
    void backlogOverlapCountsOnce_data() { backends(); }
    void backlogOverlapCountsOnce();
    void timeBuckets_data();
    void timeBuckets();
    void eventsKeptOnce_data() { backends(); }
    void eventsKeptOnce();
    void olderStateDoesNotWin_data() { backends(); }
    void olderStateDoesNotWin();
    void namesAreOnlyData_data() { backends(); }
    void namesAreOnlyData();

private:
    void backends();
    // A fresh, migrated database of the row's backend.
    std::unique_ptr<HubStore> fresh(DatabaseUrl* url = nullptr);

    HubTest::Postgres postgres_;
    QTemporaryDir dir_;
    // Raised before each new database, so that file names, database names and store names do not
    // repeat within a run.
    int serial_ = 0;
};

namespace {
// On the edge of a 10 s, 1 min, 10 min and 1 h bucket alike, which the expected counts below rely
// on. `kT0 * 2` serves as an upper bound later than any value written.
constexpr qint64 kT0 = 1767607200000;  // 2026-01-05T10:00:00Z

// Makes `count` values for one quantity, the last at fromMs + (count - 1) * stepMs. `valueAt` gets
// the absolute time, not the index, so two batches that overlap carry equal values at equal times.
IngestBatch SamplesBatch(const QString& node, const QString& board, const QString& quantity,
                         qint64 fromMs, qint64 stepMs, int count,
                         const std::function<double(qint64)>& valueAt) {
    IngestBatch batch;
    IngestBatch::BoardSamples b{node, board, {}};
    for (int i = 0; i < count; ++i) {
        const qint64 t = fromMs + i * stepMs;
        b.samples.append({quantity, QStringLiteral("mbar"), t, valueAt(t)});
    }
    batch.samples.append(b);
    return batch;
}
}  // namespace

// When this fails Qt Test runs none of the tests, so the SQLite rows need a working PostgreSQL
// too.
void TestHubStore::initTestCase() {
    QString error;
    QVERIFY2(postgres_.start(&error), qPrintable(error));
}

void TestHubStore::cleanupTestCase() {
    postgres_.stop();
}

void TestHubStore::backends() {
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Reads the `backend` column of the current row, so it can only be called from a test whose data
// has one. Failures are logged and returned as null, because QVERIFY cannot be used in a function
// that returns a value; callers check the pointer. `urlOut` is set only on success.
std::unique_ptr<HubStore> TestHubStore::fresh(DatabaseUrl* urlOut) {
    QFETCH(QString, backend);
    ++serial_;
    QString error;
    QString text;
    if (backend == QLatin1String("sqlite")) {
        text = dir_.filePath(QStringLiteral("hub%1.db").arg(serial_));
    } else {
        text = postgres_.createDatabase(QStringLiteral("hub%1").arg(serial_), &error);
        if (text.isEmpty()) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
    }
    const DatabaseUrl url = DatabaseUrl::Parse(text, &error);
    auto store = std::make_unique<HubStore>(QStringLiteral("test-%1").arg(serial_));
    if (!store->open(url, &error) || !store->migrate(&error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    if (urlOut) {
        *urlOut = url;
    }
    return store;
}

void TestHubStore::schema() {
    DatabaseUrl url;
    auto store = fresh(&url);
    QVERIFY(store);
    QCOMPARE(store->schemaVersion(), HubSchema::kLatestVersion);
    HubStore::WriteCounts counts;
    QString error;
    QVERIFY2(store->write(SamplesBatch("n", "b", "flow", kT0, 100, 10, [](qint64) { return 1.0; }),
                          &counts, &error),
             qPrintable(error));
    // The first store is gone before the second opens the same address, so what `again` finds was
    // read from the database.
    store.reset();

    // Opened again: nothing to do, nothing lost.
    HubStore again(QStringLiteral("again-%1").arg(serial_));
    QVERIFY2(again.open(url, &error), qPrintable(error));
    QVERIFY2(again.migrate(&error), qPrintable(error));
    QCOMPARE(again.schemaVersion(), HubSchema::kLatestVersion);
    QCOMPARE(again.sampleCount("n", "b", "flow", 0, kT0 * 2), 10);

    // A database from a later hub is left alone, with a reason.
    QSqlQuery q(again.database());
    // Written past the store, straight into its table, to pose as a version this code does not
    // know.
    QVERIFY(q.exec(QStringLiteral("UPDATE schema_version SET version = 999")));
    QVERIFY(!again.migrate(&error));
    QVERIFY2(error.contains(QLatin1String("newer hub")), qPrintable(error));
    // The refused migration must leave the values readable as well.
    QCOMPARE(again.sampleCount("n", "b", "flow", 0, kT0 * 2), 10);
}

// Takes a database from version 1 to the latest with values already in it. The store called `old`
// ends with its block, before the new one opens the same database.
void TestHubStore::upgradeFromVersion1() {
    QFETCH(QString, backend);
    ++serial_;
    QString error;
    const QString text =
        backend == QLatin1String("sqlite")
            ? dir_.filePath(QStringLiteral("old%1.db").arg(serial_))
            : postgres_.createDatabase(QStringLiteral("old%1").arg(serial_), &error);
    QVERIFY2(!text.isEmpty(), qPrintable(error));
    const DatabaseUrl url = DatabaseUrl::Parse(text, &error);
    {
        // A hub of the first version made this database and kept a day's values in it.
        HubStore old(QStringLiteral("old-%1").arg(serial_));
        QVERIFY2(old.open(url, &error), qPrintable(error));
        QVERIFY2(old.migrateTo(1, &error), qPrintable(error));
        QCOMPARE(old.schemaVersion(), 1);
        // Shows that migrateTo(1) really stopped early: this table belongs to a later version.
        QVERIFY(!old.database().tables().contains(QStringLiteral("alerts")));
        HubStore::WriteCounts counts;
        // One value a minute, 1440 * 60,000 ms = 24 h. The write has to work on the version 1
        // tables too.
        QVERIFY2(
            old.write(SamplesBatch("n", "b", "p", kT0, 60'000, 1440, [](qint64) { return 5.0; }),
                      &counts, &error),
            qPrintable(error));
    }
    HubStore store(QStringLiteral("new-%1").arg(serial_));
    QVERIFY2(store.open(url, &error), qPrintable(error));
    QVERIFY2(store.migrate(&error), qPrintable(error));
    QCOMPARE(store.schemaVersion(), HubSchema::kLatestVersion);
    QCOMPARE(store.sampleCount("n", "b", "p", 0, kT0 * 2), 1440);
    // A day in 24 points is one for each hour, so values kept before the upgrade must be reachable
    // through the history in every hour.
    QCOMPARE(store.history("n", "b", "p", kT0, kT0 + 86'400'000, 24).points.size(), 24);
    // Alerts can be recorded and read back, though version 1 had no table for them.
    QVERIFY(store.recordAlert({kT0, "r", "alarm", "n", "b", "s", "email", "a@b", "sent", ""}));
    QCOMPARE(store.alertLog(0, 10).size(), 1);
}

void TestHubStore::backlogOverlapCountsOnce() {
    auto store = fresh();
    QVERIFY(store);
    // The value is the number of the 100 ms step: 0 at kT0, 149 at the last one of the backlog.
    auto value = [](qint64 t) { return double((t - kT0) / 100); };
    HubStore::WriteCounts live;
    QString error;
    QVERIFY2(store->write(SamplesBatch("n", "b", "p", kT0, 100, 100, value), &live, &error),
             qPrintable(error));
    QCOMPARE(live.samplesAdded, 100);
    // The node sends what the broker missed, from a little before the loss.
    HubStore::WriteCounts backlog;
    QVERIFY2(
        store->write(SamplesBatch("n", "b", "p", kT0 + 5000, 100, 100, value), &backlog, &error),
        qPrintable(error));
    // The live batch holds steps 0 to 99 and the backlog 50 to 149. Steps 50 to 99 are already
    // known and 100 to 149 are new.
    QCOMPARE(backlog.samplesAdded, 50);
    QCOMPARE(backlog.samplesKnown, 50);
    QCOMPARE(store->sampleCount("n", "b", "p", 0, kT0 * 2), 150);

    // The buckets count each value once: 15 s of values, 150 in all.
    const HubStore::History h = store->history("n", "b", "p", kT0, kT0 + 15000, 10);
    qint64 total = 0;
    for (const HubStore::HistoryPoint& p : h.points) {
        total += p.count;
    }
    // Had the overlap been added to the buckets again, this would be 200.
    QCOMPARE(total, 150);
    // 60 s in 3 points is 20 s a point, read from 10 s buckets. All values lie in the first 15 s,
    // and steps without values give no point, so one point comes back.
    const HubStore::History wide = store->history("n", "b", "p", kT0, kT0 + 60000, 3);
    QCOMPARE(wide.sourceWidthMs, 10000);
    QCOMPARE(wide.points.size(), 1);
    QCOMPARE(wide.points[0].count, 150);
    QCOMPARE(wide.points[0].min, 0.0);
    QCOMPARE(wide.points[0].max, 149.0);
    // The mean must be weighted by count. The first bucket has 100 values with mean 49.5, the
    // second 50 with mean 124.5: (4950 + 6225) / 150 = 74.5, while averaging the two means would
    // give 87.
    QCOMPARE(wide.points[0].mean, 74.5);
}

// The expected width fits within the span divided by the points: 3 h / 1000 is 10.8 s, so 10 s
// buckets; 24 h / 1000 is 86.4 s, so 1 min; a week gives 604.8 s, so 10 min. 30 s / 1000 is only
// 30 ms, so the values themselves are read.
void TestHubStore::timeBuckets_data() {
    QTest::addColumn<QString>("backend");
    QTest::addColumn<qint64>("spanMs");
    QTest::addColumn<int>("points");
    QTest::addColumn<qint64>("widthMs");  // the buckets read from; 0: the values
    for (const char* backend : {"sqlite", "postgresql"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s 30 s", backend) << b << qint64(30'000) << 1000 << qint64(0);
        QTest::addRow("%s 3 h", backend) << b << qint64(3 * 3'600'000) << 1000 << qint64(10'000);
        QTest::addRow("%s 24 h", backend) << b << qint64(24 * 3'600'000) << 1000 << qint64(60'000);
        QTest::addRow("%s week", backend) << b << qint64(7 * 86'400'000) << 1000 << qint64(600'000);
        // 30 days in milliseconds is 2,592,000,000, more than a 32-bit int holds, hence the LL.
        QTest::addRow("%s month", backend)
            << b << qint64(30LL * 86'400'000) << 500 << qint64(3'600'000);
    }
}

void TestHubStore::timeBuckets() {
    QFETCH(qint64, spanMs);
    QFETCH(int, points);
    QFETCH(qint64, widthMs);
    auto store = fresh();
    QVERIFY(store);
    // Six hours at 1 Hz, written in the batches the ingest makes, so buckets
    // are built up piece by piece as they would be live.
    auto value = [](qint64 t) { return std::sin(double(t - kT0) / 600000.0) * 100.0 + 200.0; };
    const int seconds = 6 * 3600;
    QString error;
    // Twelve batches of half an hour. An hour's bucket is filled by two of them, so the second
    // write must merge its count, minimum, maximum and mean into what is there.
    for (int start = 0; start < seconds; start += 1800) {
        HubStore::WriteCounts counts;
        QVERIFY2(store->write(
                     SamplesBatch("n", "b", "pressure", kT0 + start * 1000LL, 1000, 1800, value),
                     &counts, &error),
                 qPrintable(error));
    }
    const qint64 from = kT0 + 1000;  // not on a bucket's edge
    const HubStore::History h = store->history("n", "b", "pressure", from, from + spanMs, points);
    QCOMPARE(h.sourceWidthMs, widthMs);
    QVERIFY(h.points.size() <= points);
    QVERIFY(!h.points.isEmpty());

    // Against the values themselves: every point's min, max and mean over its
    // range of values (buckets begin on their own edges, so the ranges are
    // those of the buckets that make it up).
    const qint64 unit = widthMs == 0 ? 1 : widthMs;
    // Buckets are read whole, so the range begins at the edge at or before `from`: here kT0, one
    // second earlier.
    const qint64 base = widthMs == 0 ? from : from / widthMs * widthMs;
    qint64 total = 0;
    for (const HubStore::HistoryPoint& p : h.points) {
        // Which step of the answer the point belongs to, wherever in that step its time lies.
        const qint64 k = (p.tMs - base) / h.stepMs;
        qint64 lo = base + k * h.stepMs;
        qint64 hi = lo + h.stepMs;
        if (widthMs != 0) {
            // A step need not be a multiple of the bucket width; a bucket belongs to the step in
            // which it begins. Both ends therefore round up to a bucket edge. With 10 s buckets
            // and a step of 10,800 ms, step 1 runs from 10,800 to 21,600 and so holds just the
            // bucket from 20,000 to 30,000.
            lo = (lo + unit - 1) / unit * unit;
            hi = (hi + unit - 1) / unit * unit;
        }
        lo = std::max(lo, widthMs == 0 ? from : lo);
        double mn = 1e300, mx = -1e300, sum = 0;
        qint64 n = 0;
        // Values lie on whole seconds, so the start is rounded up to one. `hi` is exclusive, and
        // nothing was written from six hours on.
        for (qint64 t = (lo + 999) / 1000 * 1000; t < hi && t < kT0 + seconds * 1000LL; t += 1000) {
            // The requested range cuts only plain values. With buckets the value at kT0 counts
            // although it lies before `from`, since its bucket is included whole.
            if (t < kT0 || (widthMs == 0 && (t < from || t >= from + spanMs))) {
                continue;
            }
            mn = std::min(mn, value(t));
            mx = std::max(mx, value(t));
            sum += value(t);
            ++n;
        }
        QCOMPARE(p.count, n);
        QVERIFY(std::abs(p.min - mn) < 1e-9);
        QVERIFY(std::abs(p.max - mx) < 1e-9);
        // Looser than for min and max, which are single values: a mean built from sums added in
        // another order differs by rounding.
        QVERIFY(std::abs(p.mean - sum / double(n)) < 1e-6);
        // The checks above see only points that came back; a missing point shows only in this
        // total.
        total += p.count;
    }
    // Nothing counted twice, nothing left out: the values from the first
    // bucket's start to the end of the last that begins before the range's end.
    const qint64 end = widthMs == 0 ? from + spanMs : (from + spanMs + unit - 1) / unit * unit;
    // For 3 h the range ends at kT0 + 10,801 s, which rounds up to 10,810 s, so 10,810 values. The
    // 30 s row gives 30, and the longer rows stop at the 21,600 values written.
    const qint64 inRange =
        (std::min(end, kT0 + seconds * 1000LL) - (widthMs == 0 ? from : base)) / 1000;
    QCOMPARE(total, inRange);
}

void TestHubStore::eventsKeptOnce() {
    auto store = fresh();
    QVERIFY(store);
    auto event = [](qint64 t, const QString& kind, const QString& text) {
        NodeEvent e;
        e.tMs = t;
        e.kind = kind;
        e.body = {{"kind", kind}, {"text", text}, {"time", double(t)}};
        return e;
    };
    IngestBatch live;
    live.events.append({"n", "b", event(kT0, "command", "P1OFF")});
    // Time and kind are the same as above and only the text differs, so time and kind alone do not
    // make two events the same.
    live.events.append({"n", "b", event(kT0, "command", "P2OFF")});  // same time, another event
    live.events.append({"n", "b", event(kT0 + 10, "alarm", "pressure high")});
    HubStore::WriteCounts counts;
    QString error;
    QVERIFY2(store->write(live, &counts, &error), qPrintable(error));
    QCOMPARE(counts.eventsAdded, 3);
    IngestBatch backlog;
    backlog.events.append({"n", "b", event(kT0 + 10, "alarm", "pressure high")});
    backlog.events.append({"n", "b", event(kT0 + 20, "note", "after")});
    HubStore::WriteCounts again;
    QVERIFY2(store->write(backlog, &again, &error), qPrintable(error));
    QCOMPARE(again.eventsAdded, 1);
    // The alarm repeats a stored event in time, kind and body, so it counts as known and the write
    // still succeeds.
    QCOMPARE(again.eventsKnown, 1);
    const QVector<HubStore::StoredEvent> events = store->events("n", "b", 0, kT0 * 2, 100);
    QCOMPARE(events.size(), 4);
    QCOMPARE(events[0].kind, QStringLiteral("note"));  // newest first
    QCOMPARE(events[1].body.value("text").toString(), QStringLiteral("pressure high"));
    // With a limit, no more than that many come back.
    QCOMPARE(store->events("n", "b", 0, kT0 * 2, 2).size(), 2);
}

// The order of arrival must not decide which state is current; the time carried by the state does.
void TestHubStore::olderStateDoesNotWin() {
    auto store = fresh();
    QVERIFY(store);
    IngestBatch batch;
    batch.states.append({"n", "b", kT0 + 1000, R"({"connection":"connected","v":2})"});
    HubStore::WriteCounts counts;
    QString error;
    QVERIFY2(store->write(batch, &counts, &error), qPrintable(error));
    // A retained state heard again after a broker restart is older than what is kept.
    IngestBatch older;
    older.states.append({"n", "b", kT0, R"({"connection":"lost","v":1})"});
    // An older state is no error: it is accepted, but only as history.
    QVERIFY2(store->write(older, &counts, &error), qPrintable(error));
    const QVector<HubStore::BoardRow> boards = store->boards();
    QCOMPARE(boards.size(), 1);
    QCOMPARE(boards[0].state.value("v").toInt(), 2);
    QCOMPARE(boards[0].stateMs, kT0 + 1000);
    QSqlQuery q(store->database());
    // A query stands before its first row after exec, so next() is needed before the value can be
    // read.
    QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM board_states")) && q.next());
    QCOMPARE(q.value(0).toInt(), 2);  // both are history
}

void TestHubStore::namesAreOnlyData() {
    auto store = fresh();
    QVERIFY(store);
    // Whatever a node calls things, it is stored as text and changes no statement.
    const QString evil = QStringLiteral("x'); DROP TABLE samples; --");
    // Holds both kinds of quote and the three common placeholder styles, which would be taken for
    // parameters if a name were pasted into a statement.
    const QString quote = QStringLiteral("o'hara \"q\" ? $1 :name");
    IngestBatch batch;
    // The names serve as node, board, quantity and unit in turn. Both samples have the same time
    // and differ in quantity, so both must be kept.
    batch.samples.append({quote, evil, {{evil, quote, kT0, 1.0}, {quote, evil, kT0, 2.0}}});
    NodeEvent e;
    e.tMs = kT0;
    e.kind = evil;
    e.body = {{"text", quote}};
    batch.events.append({quote, evil, e});
    HubStore::WriteCounts counts;
    QString error;
    QVERIFY2(store->write(batch, &counts, &error), qPrintable(error));
    QCOMPARE(store->sampleCount(quote, evil, evil, 0, kT0 * 2), 1);
    QCOMPARE(store->sampleCount(quote, evil, quote, 0, kT0 * 2), 1);
    // The order counts in this comparison: the name with "o" is expected before the one with "x",
    // though it came second in the batch.
    QCOMPARE(store->quantities(quote, evil), (QStringList{quote, evil}));
    const QVector<HubStore::StoredEvent> events = store->events(quote, evil, 0, kT0 * 2, 10);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].kind, evil);
    // The same two names fill the six text fields of an audit entry, and the first of them must
    // come back unchanged as the actor.
    AuditEntry a{kT0, evil, quote, evil, quote, evil, quote};
    QVERIFY(store->audit(a));
    QCOMPARE(store->auditLog(0, 10).value(0).actor, evil);
}

QTEST_GUILESS_MAIN(TestHubStore)
#include "tst_hub_store.moc"
