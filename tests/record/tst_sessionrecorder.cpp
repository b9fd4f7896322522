/*
 * Runs a session recorder against temporary folders, reads the resulting files back through a
 * reader or the CSV export, and compares them with what was put in. Most tests follow one path:
 * set the folder, begin with a header and a start time, record with explicit monotonic and UTC
 * stamps, end, and open the file only once the recorder has reported it finished. The recorder
 * answers by signals, so a spy has to exist before the call that triggers its signal, and the
 * event loop has to run for it to arrive. The remaining tests check the clock conversion and the
 * size cap of the folder, the latter on hand-made files with set ages.
 */
#include <QFile>
#include <QJsonDocument>
#include <QLockFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include "record/CsvExport.h"
#include "record/SessionFolder.h"
#include "record/SessionReader.h"
#include "record/SessionRecorder.h"
#include "settings/SteadyClock.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// The session record's file, header and events; its export; the folder's cap.
class TestSessionRecorder : public QObject {
    Q_OBJECT

private:
    // Every UTC stamp is derived from this fixed instant, so file names and time texts can be
    // compared literally. Monotonic time 0 corresponds to it.
    const QDateTime m_base =
        QDateTime::fromString(QStringLiteral("2026-12-16T02:00:00.000Z"), Qt::ISODateWithMs);
    // The division drops anything below a millisecond: 2'000'000 ns becomes 02:00:00.002, while
    // 999'999 ns still gives the base itself.
    QDateTime Utc(qint64 monoNs) const { return m_base.addMSecs(monoNs / 1'000'000); }

    // The tests compare the file with these same values, so a change here has to be matched by the
    // literals in headerValuesAndEvents. The board's name and identity stay unset; the tests that
    // need them fill them in.
    static SessionHeader Header() {
        SessionHeader h;
        h.programVersion = QStringLiteral("2.1.0");
        h.firmwareDate = QStringLiteral("20230317");
        h.drivers = {QStringLiteral("Altis4"), QStringLiteral("Tovan")};
        h.sensorSlots = {QStringLiteral("flow"), QStringLiteral("pressure"),
                         QStringLiteral("none")};
        h.limits = {{QStringLiteral("pressure max"), QStringLiteral("1500 mbar")}};
        h.protocolName = QStringLiteral("rinse");
        h.protocolChecksum = QStringLiteral("ab12");
        return h;
    }

    // Ends the session and waits until its file is closed; returns its path.
    static QString Finish(SessionRecorder& recorder) {
        // The spy has to be connected before End, or the signal could pass unseen.
        QSignalSpy finished(&recorder, &SessionRecorder::sessionFinished);
        recorder.End();
        // wait counts only signals that arrive while it runs the event loop, so this relies on
        // sessionFinished being delivered after End has returned. After ten seconds without it the
        // empty path makes the caller's checks fail.
        if (!finished.wait(10'000))
            return {};
        return finished.first().first().toString();
    }

    // Three quantities sampled every 250 ms for 10 s, two setpoint changes, a note.
    QString RecordSample(const QString& folder) {
        // The recorder lives only in this call. Finish has waited for the file to be closed by
        // then, so the caller can open the returned path at once.
        SessionRecorder recorder;
        recorder.SetFolder(folder);
        recorder.Begin(Header(), 0, m_base);
        // Both ends count, giving 41 ticks from 0 to 10 s. With three values each and two
        // setpoints the file holds 41 * 3 + 2 = 125 samples, a number csvExport checks.
        for (qint64 i = 0; i <= 40; ++i) {
            const qint64 mono = i * 250'000'000;
            // The three series strain the printing of numbers differently: steps of 1.125 are
            // exact in binary, thirds are not and start out negative, and the multiples of 1e-5
            // are very small.
            recorder.RecordValue(SensorKind::LiquidFlow, 100.0 + i * 1.125, mono, Utc(mono));
            recorder.RecordValue(SensorKind::Pressure, -3.0 + i / 3.0, mono, Utc(mono));
            recorder.RecordValue(SensorKind::Analog1, 1e-5 * i, mono, Utc(mono));
            if (i == 4 || i == 20)
                recorder.RecordSetpoint(SensorKind::LiquidFlow, 150.0 + i, mono, Utc(mono));
        }
        // The semicolon and the quotes force the export to quote this cell. At 5.1 s the note
        // falls between the ticks at 5.0 and 5.25 s, so no sample shares its time.
        recorder.RecordUserNote(QStringLiteral("bubble; \"big\""), 5'100'000'000,
                                Utc(5'100'000'000));
        return Finish(recorder);
    }

    // Splits CSV text into rows and cells one character at a time, with a single flag telling
    // whether the position is inside quotes. Inside them separators and newlines are plain cell
    // text. It is independent of the exporter's code, so a quoting mistake there shows up here as
    // a wrong cell.
    static QList<QStringList> ParseCsv(const QString& text, QChar sep) {
        QList<QStringList> rows;
        QStringList row;
        QString cell;
        bool quoted = false;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            if (quoted) {
                // Two quotes in a row inside a quoted cell stand for one. The cell "say ""hi""" is
                // read as say "hi": each pair adds one quote and skips its second half, and the
                // single last quote ends the quoting.
                if (c == QLatin1Char('"') && i + 1 < text.size() &&
                    text[i + 1] == QLatin1Char('"')) {
                    cell += c;
                    ++i;
                } else if (c == QLatin1Char('"')) {
                    // Only the quoting ends here; the cell itself is stored at the next separator
                    // or newline.
                    quoted = false;
                } else {
                    cell += c;
                }
            } else if (c == QLatin1Char('"')) {
                quoted = true;
            } else if (c == sep) {
                row << cell;
                cell.clear();
            } else if (c == QLatin1Char('\n')) {
                // A newline ends both the cell and the row, so the last cell needs no separator
                // after it.
                row << cell;
                rows << row;
                row.clear();
                cell.clear();
            } else {
                cell += c;
            }
        }
        // Text after the last newline is not returned, so a row counts only if the export ended it
        // with a newline.
        return rows;
    }

private slots:
    // Records one entry of each sort, then checks the header rows, the samples and the events as
    // the reader returns them. Each expected text below is derived from one of the calls in the
    // first half.
    void headerValuesAndEvents() {
        QTemporaryDir dir;
        SessionRecorder recorder;
        // Neither level of this path exists yet, so the recorder has to create both.
        recorder.SetFolder(dir.path() + QStringLiteral("/new/folder"));
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        // The start stamp is deliberately not 0, so that reading back 1'000 shows it was stored
        // and is not just a default.
        recorder.Begin(Header(), 1'000, m_base);
        recorder.RecordValue(SensorKind::Pressure, 12.5, 2'000'000, Utc(2'000'000));
        // This quantity is expected back without a unit, which covers the empty unit next to the
        // filled ones.
        recorder.RecordValue(SensorKind::ThermConduct, 7.0, 3'000'000, Utc(3'000'000));
        // A setpoint is kept among the samples, under the quantity's name with the prefix
        // "setpoint:", and not among the events.
        recorder.RecordSetpoint(SensorKind::LiquidFlow, 250.0, 3'500'000, Utc(3'500'000));
        BoardCommand target;
        target.op = BoardCommand::Op::SetRegulationTarget;
        target.value = 250;
        // A default Verdict is expected to read "allowed", and the client name is joined to the
        // source as "api:lab-pc".
        recorder.RecordCommand(target, CommandSource::Api, Verdict{}, 3'500'000, Utc(3'500'000),
                               QStringLiteral("lab-pc"));
        BoardCommand on;
        on.op = BoardCommand::Op::ChannelOn;
        // The index counts from 0 while the text counts from 1, so index 2 is expected as "CH3
        // on".
        on.index = 2;
        recorder.RecordCommand(
            on, CommandSource::Manual,
            Verdict{false, Verdict::Reason::Owner, QStringLiteral("the protocol owns it")},
            4'000'000, Utc(4'000'000));
        recorder.RecordEvent(SessionEventKind::Alarm, QStringLiteral("safety"),
                             QStringLiteral("pressure above 1500 mbar"), 5'000'000, Utc(5'000'000));
        recorder.RecordUserNote(QStringLiteral("valve leaks"), 6'000'000'000, Utc(6'000'000'000));
        // Set after Begin, this has to replace the "rinse" from the header.
        recorder.SetMeta(QStringLiteral("protocol_name"), QStringLiteral("flush"));
        const QString path = Finish(recorder);
        QVERIFY(!path.isEmpty());
        QCOMPARE(started.size(), 1);
        QCOMPARE(started.first().first().toString(), path);
        QVERIFY(path.endsWith(QLatin1String("session-20260216T020000Z.pvsession")) ||
                path.endsWith(QLatin1String("session-20261216T020000Z.pvsession")));

        SessionReader reader(path);
        QVERIFY2(reader.IsOpen(), qPrintable(reader.ErrorText()));
        const auto meta = reader.Meta();
        QCOMPARE(meta.value("program_version"), QStringLiteral("2.1.0"));
        QCOMPARE(meta.value("firmware_date"), QStringLiteral("20230317"));
        // Lists and maps are stored as JSON text in a single meta value, so they are parsed before
        // comparing and the JSON's layout does not matter.
        QCOMPARE(QJsonDocument::fromJson(meta.value("drivers").toUtf8()).toVariant().toStringList(),
                 Header().drivers);
        QCOMPARE(QJsonDocument::fromJson(meta.value("slots").toUtf8()).toVariant().toStringList(),
                 Header().sensorSlots);
        QCOMPARE(QJsonDocument::fromJson(meta.value("limits").toUtf8())
                     .toVariant()
                     .toMap()
                     .value(QStringLiteral("pressure max")),
                 QVariant(QStringLiteral("1500 mbar")));
        QCOMPARE(meta.value("protocol_name"), QStringLiteral("flush"));  // changed later
        QCOMPARE(meta.value("protocol_checksum"), QStringLiteral("ab12"));
        QCOMPARE(meta.value("started_utc"), QStringLiteral("2026-12-16T02:00:00.000Z"));
        QCOMPARE(reader.StartMonoNs(), 1'000);
        QVERIFY(meta.contains("ended_utc"));

        QList<SessionReader::Sample> samples;
        // A default Filter lets every entry through; the later tests pass {} for the same effect.
        SessionReader::Filter all;
        // The callback's result steers the reading: true goes on to the next entry, false stops.
        reader.ForEachSample(all, [&](const SessionReader::Sample& s) {
            samples << s;
            return true;
        });
        // Two values and one setpoint; the command of the same moment must not add a sample.
        QCOMPARE(samples.size(), 3);
        QCOMPARE(samples[0].quantity, QStringLiteral("pressure"));
        QCOMPARE(samples[0].unit, QStringLiteral("mbar"));
        QCOMPARE(samples[0].value, 12.5);
        // The stamp of 2'000'000 ns is 2 ms after the base.
        QCOMPARE(samples[0].utc, QStringLiteral("2026-12-16T02:00:00.002Z"));
        QCOMPARE(samples[0].monoNs, 2'000'000);
        QCOMPARE(samples[1].quantity, QStringLiteral("conductivity"));
        QCOMPARE(samples[1].unit, QString());
        QCOMPARE(samples[2].quantity, QStringLiteral("setpoint:flow"));
        QCOMPARE(samples[2].unit, QStringLiteral("ul/min"));

        QList<SessionReader::Event> events;
        reader.ForEachEvent(all, [&](const SessionReader::Event& e) {
            events << e;
            return true;
        });
        // Two commands, the alarm and the note. Neither the setpoint nor the changed meta value
        // leaves an event.
        QCOMPARE(events.size(), 4);
        QCOMPARE(events[0].kind, QStringLiteral("command"));
        QCOMPARE(events[0].source, QStringLiteral("api:lab-pc"));
        QCOMPARE(events[0].text, QStringLiteral("regulation target 250"));
        QCOMPARE(events[0].verdict, QStringLiteral("allowed"));
        QCOMPARE(events[1].text, QStringLiteral("CH3 on"));  // as the gate's history says it
        QCOMPARE(events[1].verdict, QStringLiteral("refused (owner): the protocol owns it"));
        QCOMPARE(events[2].kind, QStringLiteral("alarm"));
        QCOMPARE(events[3].kind, QStringLiteral("note"));
        QCOMPARE(events[3].text, QStringLiteral("valve leaks"));
        QCOMPARE(events[3].utc, QStringLiteral("2026-12-16T02:00:06.000Z"));
    }

    // A value stamped on the link's clock five seconds ago gets the UTC of then.
    void utcOfMonotonicStamp() {
        const SteadyClock clock;
        // The two clocks are read one after the other, so the results differ by the time between
        // the reads. The tolerance of one second covers that and is still well below the five
        // seconds being tested.
        const qint64 now = clock.SteadyNs();
        const QDateTime utcNow = QDateTime::currentDateTimeUtc();
        QVERIFY(std::abs(clock.UtcAt(now).msecsTo(utcNow)) < 1000);
        QVERIFY(std::abs(clock.UtcAt(now - 5'000'000'000).msecsTo(utcNow) - 5000) < 1000);
        // msecsTo compares instants and would accept the same moment given in local time, so the
        // time spec needs its own check.
        QCOMPARE(clock.UtcAt(now).timeSpec(), Qt::UTC);
    }

    // A protocol of five steps leaves five step events at the times they ran.
    void protocolSteps() {
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        recorder.Begin(Header(), 0, m_base);
        // The gaps range from half a second to nearly an hour, with fractions of a second among
        // them, so a stamp rounded to whole seconds or taken from the time of writing would show.
        const qint64 stepAt[5] = {0, 30'000'000'000, 30'500'000'000, 95'250'000'000,
                                  3'600'000'000'000};
        for (int i = 0; i < 5; ++i) {
            recorder.RecordEvent(SessionEventKind::ProtocolStep, QStringLiteral("protocol"),
                                 QStringLiteral("step %1").arg(i + 1), stepAt[i], Utc(stepAt[i]));
            // A sample one nanosecond after each step mixes samples with events, which must not
            // disturb the stamps of the steps.
            recorder.RecordValue(SensorKind::LiquidFlow, i, stepAt[i] + 1, Utc(stepAt[i]));
        }
        // A note from the same source has to keep its own kind, or the count of five below would
        // become six.
        recorder.RecordEvent(SessionEventKind::ProtocolNote, QStringLiteral("protocol"),
                             QStringLiteral("done"), stepAt[4] + 5, Utc(stepAt[4]));
        SessionReader reader(Finish(recorder));
        QList<SessionReader::Event> steps;
        // The filter goes by kind and not by source, since the closing note has the source
        // "protocol" as well.
        reader.ForEachEvent({}, [&](const SessionReader::Event& e) {
            if (e.kind == QLatin1String("protocolStep"))
                steps << e;
            return true;
        });
        QCOMPARE(steps.size(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(steps[i].text, QStringLiteral("step %1").arg(i + 1));
            QCOMPARE(steps[i].monoNs, stepAt[i]);
            QCOMPARE(steps[i].utc, Utc(stepAt[i]).toString(Qt::ISODateWithMs));
        }
    }

    // The header names the board, read back in full; a file from before
    // boards had names (no such rows at all) names it by the port of its
    // connect event. The list, the plot and the export all say it so.
    void boardInHeader_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("port");   // of the connect event; empty: none written
        QTest::addColumn<bool>("older");     // the board's rows taken out, as older files are
        QTest::addColumn<QString>("board");  // as shown
        // A name in the header takes precedence over the port of the connect event.
        QTest::newRow("named, with identity") << "left rig"
                                              << "usb:A1B2C3"
                                              << "SIM1" << false << "left rig";
        // Quotes, a semicolon and a piece of SQL have to come back unchanged, which holds only if
        // the name is stored as data and never becomes part of a statement.
        QTest::newRow("a name of any characters") << "Rig \"B\"; 2 ' OR 1=1"
                                                  << "/dev/ttyUSB0"
                                                  << "ttyUSB0" << false << "Rig \"B\"; 2 ' OR 1=1";
        // An empty name counts as no name, so the port is shown although the identity is known.
        QTest::newRow("no name: the port") << ""
                                           << "/dev/ttyACM1"
                                           << "ttyACM1" << false << "ttyACM1";
        QTest::newRow("older file: the port") << "left rig"
                                              << "usb:A1B2C3"
                                              << "SIM1" << true << "SIM1";
        // With neither a name nor a connect event there is nothing to show, and the export has to
        // leave the board out of its message.
        QTest::newRow("older file, no connect event") << "left rig"
                                                      << "usb:A1B2C3"
                                                      << "" << true << "";
    }
    void boardInHeader() {
        QFETCH(QString, name);
        QFETCH(QString, identity);
        QFETCH(QString, port);
        QFETCH(bool, older);
        QFETCH(QString, board);
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        SessionHeader header = Header();
        header.boardName = name;
        header.boardIdentity = identity;
        recorder.Begin(header, 0, m_base);
        if (!port.isEmpty())
            recorder.RecordEvent(SessionEventKind::Connect, QStringLiteral("link"),
                                 ConnectEventText(port, 20230317), 1, m_base);
        // The note talks of a connection and a firmware, yet it must count as a note only. The
        // case without a connect event expects an empty port, so the summary may not take one from
        // this text.
        recorder.RecordUserNote(QStringLiteral("connected to nothing, firmware 1"), 2, m_base);
        recorder.RecordValue(SensorKind::Pressure, 1.0, 3, m_base);
        const QString path = Finish(recorder);
        QVERIFY(!path.isEmpty());
        if (older) {
            // A connection name of its own keeps this access apart from any other SQLite
            // connection in the process.
            const QString connection = QStringLiteral("older");
            {
                // The database and the query have to be destroyed before removeDatabase is called,
                // as Qt otherwise finds the connection still in use. The inner braces see to that.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
                db.setDatabaseName(path);
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral(
                    "DELETE FROM meta WHERE key IN ('board_name', 'board_identity')")));
                // Exactly two rows show that the recorder had written both keys and that the file
                // now really lacks them.
                QCOMPARE(q.numRowsAffected(), 2);
                db.close();
            }
            QSqlDatabase::removeDatabase(connection);
        }

        SessionReader reader(path);
        QVERIFY2(reader.IsOpen(), qPrintable(reader.ErrorText()));
        const auto meta = reader.Meta();
        // value() gives an empty text for a missing key and for an empty name alike, so only
        // contains() tells the two apart. With an empty name the row is still expected to exist.
        QCOMPARE(meta.contains("board_name"), !older);
        QCOMPARE(meta.value("board_name"), older ? QString() : name);
        QCOMPARE(meta.value("board_identity"), older ? QString() : identity);
        const SessionReader::Summary summary = reader.ReadSummary();
        QCOMPARE(summary.boardName, older ? QString() : name);
        QCOMPARE(summary.boardIdentity, older ? QString() : identity);
        QCOMPARE(summary.port, port);
        QCOMPARE(summary.Board(), board);
        QCOMPARE(summary.firmwareDate, Header().firmwareDate);  // the rest as before
        QCOMPARE(summary.notes, QStringList{"connected to nothing, firmware 1"});

        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        // Exit code 0 means the export succeeded; the message that names the board is then
        // expected in the normal output.
        QCOMPARE(CsvExport::RunCommandLine(
                     {"pulsaverde", "--export", path, "--csv", dir.filePath("x.csv")}, outStream,
                     errStream),
                 0);
        QVERIFY2(board.isEmpty() ? !out.contains("(board")
                                 : out.contains(QStringLiteral("(board %1)").arg(board)),
                 qPrintable(out));
    }

    // Two boards of one program start their sessions in the same second into
    // one folder: a file each, each naming its board, and the folder's cap
    // kept by removing old sessions, never the other board's open one.
    void twoBoardsInOneSecond() {
        QTemporaryDir dir;
        const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-10);
        // Four old sessions of 200'000 bytes make 800'000, above the cap of 500'000 even before
        // the new files are counted, so some have to go.
        QStringList oldNames;
        for (int i = 0; i < 4; ++i) {
            oldNames << dir.filePath(
                QStringLiteral("session-2026110%1T000000Z.pvsession").arg(i + 1));
            QFile f(oldNames[i]);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(200'000, 'x'));
            f.flush();  // else the write at close would make the file new again
            // Each file is one minute younger than the one before it, which fixes the order of
            // removal: oldNames[0] is the oldest.
            f.setFileTime(old.addSecs(i * 60), QFileDevice::FileModificationTime);
            f.close();
        }
        constexpr qint64 kCap = 500'000;
        const QStringList boards = {QStringLiteral("left rig"), QStringLiteral("right rig")};
        SessionRecorder recorders[2];
        std::unique_ptr<QSignalSpy> started[2];
        for (int b = 0; b < 2; ++b) {
            recorders[b].SetFolder(dir.path());
            recorders[b].SetFolderCap(kCap);
            started[b] =
                std::make_unique<QSignalSpy>(&recorders[b], &SessionRecorder::sessionStarted);
        }
        // Both writers claim their file at once, of the same second.
        for (int b = 0; b < 2; ++b) {
            SessionHeader header = Header();
            header.boardName = boards[b];
            header.boardIdentity = QStringLiteral("usb:%1").arg(b + 1);
            // The second board starts at 02:00:00.400. File names carry whole seconds only, so
            // both ask for the same name.
            recorders[b].Begin(header, 0, m_base.addMSecs(b * 400));
        }
        for (int b = 0; b < 2; ++b)
            QVERIFY(started[b]->size() == 1 || started[b]->wait(5000));
        const QString paths[2] = {started[0]->first().first().toString(),
                                  started[1]->first().first().toString()};
        QVERIFY(paths[0] != paths[1]);
        const QString stem = dir.filePath(QStringLiteral("session-20261216T020000Z"));
        // Which recorder gets the plain name and which the one with "-2" is left open, so the
        // paths are compared as a set.
        QCOMPARE((QSet<QString>{paths[0], paths[1]}),
                 (QSet<QString>{stem + ".pvsession", stem + "-2.pvsession"}));

        // The cap: old sessions go, oldest first, until the folder fits.
        auto total = [&dir] {
            qint64 bytes = 0;
            for (const QFileInfo& f : SessionFolder::Sessions(dir.path()))
                bytes += SessionFolder::SessionSize(f.absoluteFilePath());
            return bytes;
        };
        // The sessions may be removed some time after the start signal, so the total is polled for
        // up to five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(total() <= kCap, 5000);
        QVERIFY(QFile::exists(paths[0]) && QFile::exists(paths[1]));
        bool removedBefore = true;  // the removed ones are the oldest
        for (const QString& name : oldNames) {
            // Once one old file is found to exist, all younger ones have to exist too. Gone, gone,
            // there, there passes; there, gone fails at the second file.
            QVERIFY2(removedBefore || QFile::exists(name), qPrintable(name));
            removedBefore = removedBefore && !QFile::exists(name);
        }
        QVERIFY(!QFile::exists(oldNames[0]));

        for (int b = 0; b < 2; ++b) {
            for (int i = 0; i < 20; ++i)
                recorders[b].RecordValue(SensorKind::Pressure, b * 100 + i, i, m_base);
        }
        for (int b = 0; b < 2; ++b) {
            QCOMPARE(Finish(recorders[b]), paths[b]);
            SessionReader reader(paths[b]);
            QVERIFY2(reader.IsOpen(), qPrintable(reader.ErrorText()));
            QCOMPARE(reader.ReadSummary().Board(), boards[b]);
            QCOMPARE(reader.Meta().value("board_identity"), QStringLiteral("usb:%1").arg(b + 1));
            QCOMPARE(reader.SampleCount(), 20);
            // No board records -1, so a file without samples fails the comparison below.
            double first = -1;
            reader.ForEachSample({}, [&](const SessionReader::Sample& sample) {
                first = sample.value;
                // Stops after the first sample, which is all this check needs.
                return false;
            });
            QCOMPARE(first, b * 100.0);  // its own board's values
        }
    }

    void csvExport_data() {
        QTest::addColumn<QChar>("sep");
        QTest::addColumn<QChar>("decimal");
        QTest::addColumn<bool>("relative");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<qint64>("fromNs");  // the range the bounds stand for
        QTest::addColumn<qint64>("toNs");
        // The last tick of RecordSample, 40 * 250 ms; an open upper bound has to reach it.
        const qint64 end = 10'000'000'000;
        QTest::newRow("whole, comma, point")
            << QChar(',') << QChar('.') << false << QString() << QString() << qint64(0) << end;
        // The bound is written as 2.5 with a point although the export uses a decimal comma: the
        // chosen mark applies to the output and not to the bounds.
        QTest::newRow("relative seconds, semicolon, comma")
            << QChar(';') << QChar(',') << true << "2.5"
            << "6" << qint64(2'500'000'000) << qint64(6'000'000'000);
        // The lower bound falls exactly on the setpoint at 1 s, and both bounds fall on ticks, so
        // the case fails if either end is left out.
        QTest::newRow("absolute bounds, tab, comma")
            << QChar('\t') << QChar(',') << false << "2026-12-16T02:00:01.000Z"
            << "2026-12-16T02:00:03.250Z" << qint64(1'000'000'000) << qint64(3'250'000'000);
        QTest::newRow("open end") << QChar(';') << QChar('.') << true << "9" << QString()
                                  << qint64(9'000'000'000) << end;
        // Both bounds lie after the last sample at 10 s. The range from 1 to 0 matches no stamp,
        // so only the header row is expected. It also shows that bounds in seconds work with
        // absolute times in the output.
        QTest::newRow("empty range") << QChar(',') << QChar('.') << false << "20"
                                     << "30" << qint64(1) << qint64(0);
    }

    // The export of a range holds exactly the recorded rows of the range, equal
    // within print precision, in the chosen separator and decimal mark.
    void csvExport() {
        QFETCH(QChar, sep);
        QFETCH(QChar, decimal);
        QFETCH(bool, relative);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(qint64, fromNs);
        QFETCH(qint64, toNs);
        QTemporaryDir dir;
        const QString session = RecordSample(dir.path());
        const QString csvPath = dir.filePath(QStringLiteral("out.csv"));
        CsvExport::Options o;
        o.separator = sep;
        o.decimalMark = decimal;
        o.time = relative ? CsvExport::TimeBase::Relative : CsvExport::TimeBase::Absolute;
        o.from = from;
        o.to = to;
        QString error;
        QVERIFY2(CsvExport::Export(session, csvPath, o, &error), qPrintable(error));
        QFile file(csvPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = ParseCsv(QString::fromUtf8(file.readAll()), sep);
        QVERIFY(!rows.isEmpty());
        const QStringList header = rows.first();
        // Reads a number in the chosen decimal mark: with a comma, "103,375" becomes 103.375, and
        // a point anywhere in the cell counts as an error. ok is only ever turned to false, so the
        // caller has to set it to true first.
        auto toDouble = [decimal](QString text, bool* ok) {
            if (decimal != QLatin1Char('.')) {
                if (text.contains(QLatin1Char('.')))
                    *ok = false;
                text.replace(decimal, QLatin1Char('.'));
            }
            bool parsed = false;
            const double v = text.toDouble(&parsed);
            *ok = *ok && parsed;
            return v;
        };

        // What the record holds in the range, by time, from the reader itself.
        SessionReader reader(session);
        QCOMPARE(reader.SampleCount(), 41 * 3 + 2);
        // Values by time and then by column title, so that samples of the same moment come
        // together as they do in a row of the export.
        QMap<qint64, QMap<QString, double>> expected;
        QStringList expectedEvents;
        reader.ForEachSample({}, [&](const SessionReader::Sample& s) {
            if (s.monoNs >= fromNs && s.monoNs <= toNs)
                expected[s.monoNs][s.unit.isEmpty() ? s.quantity
                                                    : s.quantity + " [" + s.unit + "]"] = s.value;
            return true;
        });
        reader.ForEachEvent({}, [&](const SessionReader::Event& e) {
            if (e.monoNs >= fromNs && e.monoNs <= toNs)
                expectedEvents << e.text;
            return true;
        });
        // Guards against a comparison of nothing with nothing: a range that is not meant to be
        // empty has to hold samples.
        QVERIFY(fromNs > toNs || !expected.isEmpty());

        QMap<qint64, QMap<QString, double>> got;
        QStringList gotEvents;
        // Row 0 holds the titles, so the data starts at 1.
        for (qsizetype r = 1; r < rows.size(); ++r) {
            const QStringList& row = rows[r];
            // Equal lengths ensure that a cell's position can be used to look up its title, even
            // where cells are empty.
            QCOMPARE(row.size(), header.size());
            qint64 mono;
            if (relative) {
                bool ok = true;
                // 2.5 s becomes 2'500'000'000 ns. Rounding is needed because a decimal fraction
                // times 1e9 can land just below the whole number and would be cut to one less.
                mono = qint64(std::llround(toDouble(row[0], &ok) * 1e9));
                QVERIFY2(ok, qPrintable(row[0]));
            } else {
                const QDateTime t = QDateTime::fromString(row[0], Qt::ISODateWithMs);
                QVERIFY2(t.isValid() && row[0].endsWith('Z'), qPrintable(row[0]));
                // Absolute times carry milliseconds only. That loses nothing here, as all stamps
                // of RecordSample are whole milliseconds.
                mono = m_base.msecsTo(t) * 1'000'000;
            }
            // The last column belongs to events. A row with text there counts as an event, and its
            // stamp is not compared.
            if (!row.last().isEmpty()) {
                // Takes everything after the first ": ", which removes the prefix the export puts
                // before the text and keeps any later colons.
                gotEvents << row.last().section(QStringLiteral(": "), 1);
                continue;
            }
            // The bounds leave out the time in the first column and the event in the last.
            for (qsizetype c = 1; c + 1 < row.size(); ++c) {
                // An empty cell means that the quantity has no sample at this time, as with the
                // setpoint column at most ticks.
                if (row[c].isEmpty())
                    continue;
                bool ok = true;
                const double v = toDouble(row[c], &ok);
                QVERIFY2(ok, qPrintable(row[c]));
                got[mono][header[c]] = v;
            }
        }
        // Comparing the keys finds missing times as well as extra ones; the loop below does the
        // same for the columns of each time.
        QCOMPARE(got.keys(), expected.keys());
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QCOMPARE(got[it.key()].keys(), it.value().keys());
            for (auto v = it.value().cbegin(); v != it.value().cend(); ++v) {
                const double g = got[it.key()][v.key()];
                // The tolerance is relative above 1 and absolute below: about 1.45e-9 for a flow
                // of 145, and 1e-11 for the tiny analog values, which a coarser limit would accept
                // even if printed badly.
                QVERIFY2(std::abs(g - v.value()) <= 1e-11 * std::max(1.0, std::abs(v.value())),
                         qPrintable(QStringLiteral("%1 at %2: %3 vs %4")
                                        .arg(v.key())
                                        .arg(it.key())
                                        .arg(g)
                                        .arg(v.value())));
            }
        }
        // The lists are compared in order, so events also have to keep their sequence.
        QCOMPARE(gotEvents, expectedEvents);
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("extra");
        // Three results are told apart: 0 for a written file, 1 for an export that cannot be
        // carried out as asked, and 2 for a --time value that is not one of the choices.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("defaults") << QStringList() << 0 << "Exported";
        QTest::newRow("range and marks")
            << QStringList{"--from", "1",         "--to", "2",      "--separator",
                           ";",      "--decimal", ",",    "--time", "relative"}
            << 0 << "Exported";
        // A tab is given by its name, as it is awkward to type in a shell.
        QTest::newRow("tab") << QStringList{"--separator", "tab", "--decimal", ","} << 0
                             << "Exported";
        // With a comma for both, 1,5 could not be told from two cells, so the export has to
        // refuse.
        QTest::newRow("separator is the decimal mark")
            << QStringList{"--separator", ",", "--decimal", ","} << 1 << "Choose another separator";
        QTest::newRow("bad bound") << QStringList{"--from", "yesterday"} << 1 << "yesterday";
        QTest::newRow("bad time base") << QStringList{"--time", "local"} << 2 << "--time";
        QTest::newRow("unknown session")
            << QStringList{"--export", "nosuch"} << 1 << "No session named nosuch";
    }

    void commandLine() {
        QFETCH(QStringList, extra);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QTemporaryDir home;
        // Where the data folder follows this variable, a session looked up by name is searched in
        // an empty directory and not among the user's own recordings. The variable stays set for
        // the rest of the process.
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
        const QString session = RecordSample(dir.path());
        const QString out = dir.filePath(QStringLiteral("x.csv"));
        QStringList args{QStringLiteral("pulsaverde"), QStringLiteral("--export"), session,
                         QStringLiteral("--csv"), out};
        args << extra;  // a later --export wins
        QString outText, errText;
        QTextStream outStream(&outText), errStream(&errText);
        QCOMPARE(CsvExport::RunCommandLine(args, outStream, errStream), exitCode);
        // The texts of both streams are joined because the table does not say which one carries
        // the message.
        QVERIFY2((outText + errText).contains(message), qPrintable(outText + errText));
        // A refused run must not leave an output file behind, not even an empty one.
        QCOMPARE(QFile::exists(out), exitCode == 0);
    }

    // A writer far behind drops what does not fit in its queue and says so in the file.
    void boundedQueue() {
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        recorder.SetQueueCapacity(100);
        // With a minute between flushes the writer does not empty the queue while the values are
        // added, which makes the counts below exact.
        recorder.SetFlushInterval(60'000);
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        recorder.Begin(Header(), 0, m_base);
        // The start has to be over before the values are added, so that the queue's count covers
        // them alone.
        QVERIFY(started.wait(5000));
        for (int i = 0; i < 1000; ++i)
            recorder.RecordValue(SensorKind::Pressure, i, i, m_base);
        // The queue stops at its capacity of 100; the other 1000 - 100 = 900 values are counted as
        // dropped.
        QCOMPARE(recorder.Backlog(), 100);
        QCOMPARE(recorder.Dropped(), quint64(900));
        // Ending the session still writes what is queued, so all 100 values reach the file long
        // before the flush interval is over.
        SessionReader reader(Finish(recorder));
        QCOMPARE(reader.SampleCount(), 100);
        QStringList notes;
        reader.ForEachEvent({}, [&](const SessionReader::Event& e) {
            notes << e.kind + ": " + e.text;
            return true;
        });
        // The loss is reported by one event with the total and not by one event for each value.
        QCOMPARE(notes, QStringList{"recorder: 900 entries dropped: the disk could not keep up"});
    }

    // A folder that cannot be created has to be reported once, with advice, and the recorder has
    // to take further calls without recording.
    void unwritableFolder() {
        QTemporaryDir dir;
        // A plain file stands where the parent folder would have to be. Nothing can be created
        // below it whatever the user's rights, so the test also works for an administrator, whom a
        // mere lack of permission might not stop.
        const QString blocker = dir.filePath(QStringLiteral("file"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        SessionRecorder recorder;
        recorder.SetFolder(blocker + QStringLiteral("/sessions"));
        QSignalSpy failed(&recorder, &SessionRecorder::recordingFailed);
        recorder.Begin(Header(), 0, m_base);
        QVERIFY(failed.wait(5000));
        // A value offered after the failure must neither revive the session nor raise a second
        // failure.
        recorder.RecordValue(SensorKind::Pressure, 1, 1, m_base);
        QVERIFY(!recorder.IsRecording());
        // Runs the event loop a little longer, so that a repeated signal would have time to arrive
        // before the count.
        QTest::qWait(100);
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().first().toString().contains("Choose another data folder"));
    }

    // A session file removed while it is recorded (by hand, or by a program
    // that ignores the lock) stops the record with a message that says so.
    void deletedFileIsTold() {
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        // The short interval makes the writer work every 50 ms, so it soon has reason to notice
        // the missing file.
        recorder.SetFlushInterval(50);
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        QSignalSpy failed(&recorder, &SessionRecorder::recordingFailed);
        recorder.Begin(Header(), 0, m_base);
        QVERIFY(started.wait(5000));
        const QString path = started.first().first().toString();
        // SQLite keeps its write-ahead log and shared memory beside the database. On Unix open
        // files can be removed and still be written to, so the writes alone need not fail and the
        // recorder has to notice the loss itself.
        for (const QString& file : {path, path + "-wal", path + "-shm"})
            QFile::remove(file);
        // Waits up to 100 * 50 ms = 5 s and keeps supplying values meanwhile, so the writer has
        // something to write at each flush.
        for (int i = 0; i < 100 && failed.isEmpty(); ++i) {
            recorder.RecordValue(SensorKind::Pressure, i, i, m_base);
            QTest::qWait(50);
        }
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().first().toString().contains(
                     "was deleted or moved while it was recorded"),
                 qPrintable(failed.first().first().toString()));
        QVERIFY(!recorder.IsRecording());
    }

    // What the record puts on disk is the user's alone, whatever the umask: the
    // folders it makes (0700) and each of a session's files (0600). A folder
    // the user chose that exists already keeps its permissions.
    void privateFiles_data() {
        QTest::addColumn<int>("mask");           // the umask while recording
        QTest::addColumn<bool>("folderExists");  // made 0755 by the user beforehand
        QTest::addColumn<QString>("file");  // "folder", "parent" or the session's file + suffix
        QTest::addColumn<int>("mode");
        // The suffixes of a session's files: the database itself, SQLite's two companions and the
        // lock.
        const QStringList files = {".pvsession", "-wal", "-shm", ".lock"};
        // The two masks fail in opposite directions. 0 removes nothing, so modes left to default
        // would be too open; 0277 takes even the owner's write permission, turning 0600 into 0400
        // and 0700 into 0500. The expected modes come out under both only if they are set
        // explicitly.
        for (int mask : {0, 0277}) {
            // The mask is printed in octal with three digits, as "umask 277", so that each row
            // gets a distinct name.
            const QString umask = QStringLiteral("umask %1: ").arg(mask, 3, 8, QLatin1Char('0'));
            QTest::newRow(qPrintable(umask + "new folder")) << mask << false << "folder" << 0700;
            QTest::newRow(qPrintable(umask + "new folder above"))
                << mask << false << "parent" << 0700;
            for (const QString& file : files)
                QTest::newRow(qPrintable(umask + file)) << mask << false << file << 0600;
        }
        QTest::newRow("chosen folder kept") << 0 << true << "folder" << 0755;
        for (const QString& file : files)
            QTest::newRow(qPrintable("chosen folder: " + file)) << 0 << true << file << 0600;
    }
    void privateFiles() {
#ifdef Q_OS_UNIX
        QFETCH(int, mask);
        QFETCH(bool, folderExists);
        QFETCH(QString, file);
        QFETCH(int, mode);
        QTemporaryDir dir;
        const QString parent = dir.filePath(QStringLiteral("lab"));
        const QString folder = parent + QStringLiteral("/sessions");
        if (folderExists) {
            QVERIFY(QDir().mkpath(folder));
            // Set explicitly, since the mode mkpath leaves depends on the umask the tests were
            // started with.
            QVERIFY(QFile::setPermissions(
                folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::ExeOther));
        }
        // The umask belongs to the whole process, so it also applies to work done on other
        // threads. It is set after the test's own folders are made, so that they are not affected.
        const mode_t before = ::umask(static_cast<mode_t>(mask));
        // A failing check returns from the function at once, and the guard restores the mask then
        // too. The recorder is declared later and so is destroyed earlier, while the test's mask
        // is still in force.
        const auto restore = qScopeGuard([before] { ::umask(before); });
        // Gives the permission bits as octal text, so a failed comparison reads like "755" against
        // "700". A path that cannot be examined gives "missing", which equals no mode.
        const auto modeOf = [](const QString& path) {
            struct stat st {};
            if (::stat(QFile::encodeName(path).constData(), &st) != 0)
                return QStringLiteral("missing");
            return QString::number(st.st_mode & 07777, 8);
        };

        SessionRecorder recorder;
        recorder.SetFolder(folder);
        recorder.SetFlushInterval(50);
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        QSignalSpy failed(&recorder, &SessionRecorder::recordingFailed);
        recorder.Begin(Header(), 0, m_base);
        QVERIFY2(started.wait(5000),
                 failed.isEmpty() ? "no session" : qPrintable(failed.first().first().toString()));
        const QString session = started.first().first().toString();
        recorder.RecordValue(SensorKind::Pressure, 1.0, 1, m_base);
        // The suffixes follow the full file name, as in "x.pvsession-wal", while ".pvsession"
        // stands for the session file itself.
        const QString path = file == QLatin1String("folder")       ? folder
                             : file == QLatin1String("parent")     ? parent
                             : file == QLatin1String(".pvsession") ? session
                                                                   : session + file;
        QTRY_VERIFY(QFileInfo::exists(path));  // the log files come with the first rows
        QCOMPARE(modeOf(path), QString::number(mode, 8));
        QVERIFY(!Finish(recorder).isEmpty());
        // The log and the lock may be gone once the session is closed; whatever remains must still
        // have the same mode.
        if (QFileInfo::exists(path))
            QCOMPARE(modeOf(path), QString::number(mode, 8));
        QVERIFY(failed.isEmpty());
#else
        QSKIP("file modes are Unix's");
#endif
    }

    // The cap removes the oldest sessions first, never the one being written,
    // and never a file that is not a session.
    void folderCap() {
        QTemporaryDir dir;
        const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-10);
        QStringList names;
        for (int i = 0; i < 5; ++i) {
            const QString name =
                dir.filePath(QStringLiteral("session-2026120%1T000000Z.pvsession").arg(i + 1));
            QFile f(name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(1000, 'x'));
            f.flush();  // else the write at close would make the file new again
            f.setFileTime(old.addSecs(i * 60), QFileDevice::FileModificationTime);
            f.close();
            names << name;
        }
        // The log counts towards its session, making names[1] 1500 bytes and the total 5 * 1000 +
        // 500 = 5500.
        QFile wal(names[1] + "-wal");
        QVERIFY(wal.open(QIODevice::WriteOnly));
        wal.write(QByteArray(500, 'w'));
        wal.flush();
        // Left by a writer long gone: the session may go, and its log with it.
        wal.setFileTime(old.addSecs(60), QFileDevice::FileModificationTime);
        wal.close();
        // Were this file counted, its 100'000 bytes alone would exceed the cap and every session
        // that may go would be removed.
        QFile other(dir.filePath("notes.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write(QByteArray(100000, 'n'));
        other.close();
        // 5500 bytes of sessions; keep the oldest as if it were being written.
        const QStringList removed = SessionFolder::EnforceCap(dir.path(), 2500, names[0]);
        QCOMPARE(removed, (QStringList{names[1], names[2], names[3]}));
        QVERIFY(!QFile::exists(names[1] + "-wal"));
        QVERIFY(QFile::exists(names[0]) && QFile::exists(names[4]) && other.exists());
        // The two sessions left are exactly 2000 bytes. A total equal to the cap is within it, so
        // nothing more is removed.
        QVERIFY(SessionFolder::EnforceCap(dir.path(), 2000, names[0]).isEmpty());
    }

    // Which sessions the cap spares: one a writer holds the lock of, one whose
    // log was written lately although its main file is old (a writer that
    // takes no lock), and it judges age by the newest of a session's files.
    // Four sessions of 1000 bytes, the first the oldest by its main file.
    void folderCapSparesWriters_data() {
        QTest::addColumn<QList<int>>("mainAgeMin");
        QTest::addColumn<QList<int>>("walAgeMin");  // -1: no log
        QTest::addColumn<int>("locked");            // the session a writer holds, -1: none
        QTest::addColumn<bool>("staleLock");        // session 0 has a dead writer's lock
        QTest::addColumn<QList<int>>("removed");
        // Ages are in minutes, so a day is 1440.
        const int day = 24 * 60;
        // 4000 bytes against a cap of 2000 means that two sessions have to go in each case.
        QTest::newRow("oldest first")
            << QList<int>{4 * day, 3 * day, 2 * day, day} << QList<int>{-1, -1, -1, -1} << -1
            << false << QList<int>{0, 1};
        QTest::newRow("a writer holds the oldest")
            << QList<int>{4 * day, 3 * day, 2 * day, day} << QList<int>{-1, -1, -1, -1} << 0
            << false << QList<int>{1, 2};
        QTest::newRow("old main file, log written a minute ago")
            << QList<int>{4 * day, 3 * day, 2 * day, day} << QList<int>{1, -1, -1, -1} << -1
            << false << QList<int>{1, 2};
        // The log makes session 0 two days and 30 minutes old, younger than session 1 at three
        // days but older than session 2 at two. Session 1 therefore goes first and session 0
        // second.
        QTest::newRow("age by the newest file")
            << QList<int>{4 * day, 3 * day, 2 * day, day} << QList<int>{2 * day + 30, -1, -1, -1}
            << -1 << false << QList<int>{1, 0};
        // A lock whose process no longer exists must not protect its session. The log is as old as
        // the main file here, so it gives no protection either.
        QTest::newRow("a dead writer's lock, stale")
            << QList<int>{4 * day, 3 * day, 2 * day, day} << QList<int>{4 * day, -1, -1, -1} << -1
            << true << QList<int>{0, 1};
    }
    void folderCapSparesWriters() {
        QFETCH(QList<int>, mainAgeMin);
        QFETCH(QList<int>, walAgeMin);
        QFETCH(int, locked);
        QFETCH(bool, staleLock);
        QFETCH(QList<int>, removed);
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QStringList names;
        for (int i = 0; i < 4; ++i) {
            names << dir.filePath(QStringLiteral("session-2026120%1T000000Z.pvsession").arg(i + 1));
            QFile f(names[i]);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // A session with a log is split into 500 and 500 bytes, so that each session counts
            // 1000 and the sums stay the same in every case.
            f.write(QByteArray(walAgeMin[i] < 0 ? 1000 : 500, 'x'));
            f.flush();  // else the write at close would make the file new again
            f.setFileTime(now.addSecs(-60 * mainAgeMin[i]), QFileDevice::FileModificationTime);
            f.close();
            if (walAgeMin[i] >= 0) {
                QFile wal(names[i] + "-wal");
                QVERIFY(wal.open(QIODevice::WriteOnly));
                wal.write(QByteArray(500, 'w'));
                wal.flush();
                wal.setFileTime(now.addSecs(-60 * walAgeMin[i]), QFileDevice::FileModificationTime);
                wal.close();
            }
        }
        // Holds the lock until the end of the test, after the checks; the lock is released when
        // the pointer is destroyed.
        std::unique_ptr<QLockFile> writer;
        if (locked >= 0) {
            writer = std::make_unique<QLockFile>(names[locked] + ".lock");
            // With a timeout of 0 it does not wait: nobody else can hold a lock in this new
            // folder.
            QVERIFY(writer->tryLock(0));
        }
        if (staleLock) {
            // A process id no process has.
            QFile lock(names[0] + ".lock");
            QVERIFY(lock.open(QIODevice::WriteOnly));
            // Follows the layout of QLockFile: process id, application name and host name, one to
            // a line. The host has to be this machine, because a process id can only be checked on
            // the machine it belongs to.
            lock.write("2147483646\nrecorder\n" + QSysInfo::machineHostName().toUtf8() + "\n");
            lock.flush();
            // The lock is made as old as the session, so that its own time does not make the
            // session look recently used.
            lock.setFileTime(now.addDays(-4), QFileDevice::FileModificationTime);
            lock.close();
        }
        QStringList expected;
        for (int i : removed)
            expected << names[i];
        // The removed files are returned in the order of removal, and the comparison depends on
        // it: one case expects session 1 before session 0.
        QCOMPARE(SessionFolder::EnforceCap(dir.path(), 2000, QString()), expected);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(QFile::exists(names[i]), !removed.contains(i));
            if (removed.contains(i)) {
                // A session goes as a whole; a log or lock left behind would belong to nothing.
                QVERIFY(!QFile::exists(names[i] + "-wal"));
                QVERIFY(!QFile::exists(names[i] + ".lock"));
            }
        }
        if (writer)
            QVERIFY(QFile::exists(names[locked] + ".lock"));
    }
};

// Provides an event loop, which the spies and timed waits need, without requiring a display.
QTEST_GUILESS_MAIN(TestSessionRecorder)
#include "tst_sessionrecorder.moc"
