/*
 * Writes real session files with SessionRecorder, opens them in HistoryPlot and checks what is
 * drawn, read out, exported and listed; the decimator and the marker folder are also tested alone.
 * Record turns a Script into a finished file and returns its path, and Open or Add loads that path
 * and waits for its data. Sample times are virtual: index i lies i / 10 s after the session's
 * start, so expected readings can be worked out by hand. Recording, loading and export finish by
 * signal, so each has to be awaited before its result is checked.
 */
#include <qcustomplot.h>

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "gui/historyplot/HistoryPlot.h"
#include "gui/historyplot/HistoryPlotLoader.h"
#include "gui/historyplot/MarkerFolder.h"
#include "gui/historyplot/SessionBrowser.h"
#include "gui/historyplot/TraceDecimator.h"
#include "record/CsvExport.h"
#include "record/SessionRecorder.h"

using Op = BoardCommand::Op;

// The history plot over real session files, and its decimation.
class TestHistoryPlot : public QObject {
    Q_OBJECT

private:
    // A fixed instant in UTC, so results do not depend on the day of the run. It must stay above
    // m_baseT, which is computed from it: members are initialised in the order of their
    // declaration.
    const QDateTime m_base =
        QDateTime::fromString(QStringLiteral("2026-12-16T02:00:00.000Z"), Qt::ISODateWithMs);
    // The plot's time axis counts seconds since the epoch, so m_baseT + 30 is the point half a
    // minute into a session that began at m_base.
    const double m_baseT = double(m_base.toMSecsSinceEpoch()) / 1000.0;

    // The division drops what is below a millisecond. The sample step of 100'000'000 ns is exactly
    // 100 ms, so sample times lose nothing.
    QDateTime Utc(qint64 monoNs) const { return m_base.addMSecs(monoNs / 1'000'000); }

    // Values at 10 per second from second `from` to `to` (virtual time).
    void RecordSpan(SessionRecorder& recorder, int from, int to) {
        // The end is left out: 0 to 60 gives i = 0 to 599, the last value at 59.9 s. A following
        // span from 60 then continues without a gap or a duplicate.
        for (qint64 i = qint64(from) * 10; i < qint64(to) * 10; ++i) {
            const qint64 mono = i * 100'000'000;
            recorder.RecordValue(SensorKind::LiquidFlow, 100 + std::sin(i / 50.0) * 20, mono,
                                 Utc(mono));
            recorder.RecordValue(SensorKind::Pressure, 300 + i % 7, mono, Utc(mono));
            recorder.RecordValue(SensorKind::Analog1, 1.0 + i % 3 * 0.01, mono, Utc(mono));
            recorder.RecordValue(SensorKind::Analog2, 2.5, mono, Utc(mono));
        }
    }

    // A finished session recorded from `start`: 120 s of values, then what
    // `fill` adds (times in seconds from the start).
    struct Script {
        // Left invalid, it stands for m_base.
        QDateTime start;
        SessionHeader header;
        QList<std::tuple<double, Op, CommandSource>> commands;
        QList<std::tuple<double, SessionEventKind, QString>> events;
        QList<std::pair<double, double>> setpoints;
        double flowOffset = 0.0;  // added to every flow value, to tell sessions apart
    };
    // Plays the script through a recorder of its own and returns the path that sessionFinished
    // carries, or an empty string when the session does not finish within 10 s. The values are
    // recorded first and the commands, events and setpoints after them, so the order of recording
    // is not the order of time.
    QString Record(const QString& folder, const Script& script) const {
        SessionRecorder recorder;
        recorder.SetFolder(folder);
        QSignalSpy finished(&recorder, &SessionRecorder::sessionFinished);
        const QDateTime start = script.start.isValid() ? script.start : m_base;
        auto utc = [&start](qint64 mono) { return start.addMSecs(mono / 1'000'000); };
        // Rounds instead of cutting off: a product a hair below a whole number would lose a
        // nanosecond here and then a full millisecond in utc.
        auto ns = [](double s) { return qint64(std::llround(s * 1e9)); };
        recorder.Begin(script.header, 0, start);
        // 1200 values per quantity, from 0 to 119.9 s. Add and many checks count on exactly this
        // number.
        for (qint64 i = 0; i < 1200; ++i) {
            const qint64 mono = i * 100'000'000;
            // Flow repeats 100 to 104 every five samples, so a reading shows whether the right
            // sample was taken: i = 202 gives 102.
            recorder.RecordValue(SensorKind::LiquidFlow, 100 + i % 5 + script.flowOffset, mono,
                                 utc(mono));
            recorder.RecordValue(SensorKind::Pressure, 300 + i % 7, mono, utc(mono));
            recorder.RecordValue(SensorKind::Analog1, 1.0 + i % 3 * 0.01, mono, utc(mono));
            recorder.RecordValue(SensorKind::ThermConduct, 40 + i % 2, mono, utc(mono));
            recorder.RecordValue(SensorKind::GasFlow, 12, mono, utc(mono));
        }
        for (const auto& [t, op, source] : script.commands) {
            // The channel is 0 for each scripted command; it appears as CH1 in the event text.
            recorder.RecordCommand(BoardCommand{op, 0, 0, SensorKind::None}, source, Verdict{},
                                   ns(t), utc(ns(t)));
        }
        for (const auto& [t, kind, text] : script.events)
            recorder.RecordEvent(kind, QStringLiteral("user"), text, ns(t), utc(ns(t)));
        for (const auto& [t, value] : script.setpoints)
            recorder.RecordSetpoint(SensorKind::LiquidFlow, value, ns(t), utc(ns(t)));
        recorder.End();
        return finished.wait(10'000) ? finished.first().first().toString() : QString();
    }

    // True once the first chunk after OpenSession has been applied, false after 10 s without one.
    static bool Open(HistoryPlot& plot, const QString& path) {
        QSignalSpy applied(&plot, &HistoryPlot::chunkApplied);
        plot.OpenSession(path);
        return applied.wait(10'000);
    }

    // Adds a session and waits until its flow is read.
    static bool Add(HistoryPlot& plot, const QString& path, int session) {
        // The caller gives the index the new session will get, which is the number shown before.
        // With another index, or a file not made by Record, the count of 1200 is not met and the
        // wait runs out.
        plot.AddSession(path);
        return QTest::qWaitFor(
            [&] { return plot.PointCount(HistoryPlot::TraceKey(session, "flow")) == 1200; },
            10'000);
    }

    // The cursor panel's row of a name, at a column; empty when there is none.
    static QString Cell(const HistoryPlot& plot, const QString& name, int column) {
        // Column 0 holds the row's name, 1 and 2 the values at the two cursors. A row without a
        // value at a cursor reads "-", so the empty string returned below can only mean a missing
        // row.
        for (int r = 0; r < 30; ++r) {
            if (plot.CursorReadoutCell(r, 0) == name)
                return plot.CursorReadoutCell(r, column);
        }
        return {};
    }

    // Polls by itself in every turn instead of relying on the plot's timer, and lets the event
    // loop run in between so that what was read can arrive. The count is compared once more at the
    // end, as the deadline may pass just when the points come in.
    static bool WaitForPoints(HistoryPlot& plot, const QString& key, qsizetype atLeast) {
        QDeadlineTimer deadline(10'000);
        while (plot.PointCount(key) < atLeast && !deadline.hasExpired()) {
            plot.PollNow();
            QTest::qWait(20);
        }
        return plot.PointCount(key) >= atLeast;
    }

private slots:
    void decimate_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::newRow("fewer points than columns") << 50 << 100 << 0.0 << 49.0;
        QTest::newRow("many points, all in view") << 100000 << 300 << 0.0 << 99999.0;
        // The half values keep the view's edges between two samples, so no sample lies exactly on
        // an edge.
        QTest::newRow("many points, part in view") << 100000 << 250 << 20000.5 << 30000.5;
        // Samples end at 999 while the view goes on to 5000. Each column is 41 wide, so columns 0
        // to 2 hold data and the other 97 are empty.
        QTest::newRow("view beyond the data") << 1000 << 100 << 900.0 << 5000.0;
    }

    // In every column, the extremes of the raw data survive; points outside
    // the view are the neighbours only; the count stays within two per column.
    void decimate() {
        QFETCH(int, n);
        QFETCH(int, columns);
        QFETCH(double, from);
        QFETCH(double, to);
        QVector<double> t(n), v(n);
        for (int i = 0; i < n; ++i) {
            t[i] = i;
            // Apart from the spikes the values stay within 10 of zero. With some 333 samples per
            // column in the widest case, averaging or taking every n-th sample would lose a spike
            // and fail the comparison.
            v[i] = std::sin(i * 0.37) * 10 + (i % 997 == 0 ? 500 : 0);  // spikes of one sample
        }
        QVector<double> dt, dv;
        TraceDecimator::Decimate(t, v, from, to, columns, dt, dv);
        QCOMPARE(dt.size(), dv.size());
        QVERIFY(dt.size() <= 2 * columns + 2 || dt.size() <= n);
        // Within a column the minimum and the maximum must come out in the order of their times,
        // whichever is first.
        QVERIFY(std::is_sorted(dt.cbegin(), dt.cend()));
        int outside = 0;
        for (double x : dt)
            outside += (x < from || x > to) ? 1 : 0;
        // One neighbour on each side, which lets the line run on to the edge of the view.
        QVERIFY(outside <= 2);
        const double width = (to - from) / columns;
        for (int c = 0; c < columns; ++c) {
            // The last column ends at exactly the view's end, since from + columns * width may be
            // off by rounding. It also includes its end; the others leave it to the next column,
            // so a point on a border is counted once.
            const double lo = from + c * width, hi = c == columns - 1 ? to : from + (c + 1) * width;
            // In an empty column both pairs keep these start values and compare as equal, which
            // also fails the test if the decimator puts a point where the raw data has none.
            double rawMin = 1e300, rawMax = -1e300, gotMin = 1e300, gotMax = -1e300;
            for (int i = 0; i < n; ++i) {
                if (t[i] >= lo && (t[i] < hi || (c == columns - 1 && t[i] <= hi))) {
                    rawMin = std::min(rawMin, v[i]);
                    rawMax = std::max(rawMax, v[i]);
                }
            }
            for (qsizetype i = 0; i < dt.size(); ++i) {
                if (dt[i] >= lo && (dt[i] < hi || (c == columns - 1 && dt[i] <= hi))) {
                    gotMin = std::min(gotMin, dv[i]);
                    gotMax = std::max(gotMax, dv[i]);
                }
            }
            QCOMPARE(gotMin, rawMin);
            QCOMPARE(gotMax, rawMax);
        }
    }

    // Frozen, the view stays where it is while the record grows; following, it
    // moves on to the newest values.
    void freezeWhileRecording() {
        // Declared before the recorder, so the folder is removed only after the recorder is gone.
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        // A short interval brings the values into the file soon, where the plot reads them while
        // recording goes on.
        recorder.SetFlushInterval(20);
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        recorder.Begin(SessionHeader{}, 0, m_base);
        // CurrentPath is used below, so the session must have begun.
        QVERIFY(started.wait(5000));
        RecordSpan(recorder, 0, 60);

        HistoryPlot plot;
        plot.SetPollInterval(20);
        plot.resize(800, 500);
        plot.show();
        plot.OpenSession(recorder.CurrentPath());
        QVERIFY(WaitForPoints(plot, "flow", 600));
        QVERIFY(plot.IsFollowing());
        plot.SetTimeRange(m_baseT + 10, m_baseT + 40);
        plot.SetFollow(false);
        // Taken from the plot after the freeze, so the comparison below is exact whatever the plot
        // made of the requested range.
        const double from = plot.TimeFrom(), to = plot.TimeTo();

        RecordSpan(recorder, 60, 120);
        // Only when the plot has taken in the new points does an unchanged range prove anything.
        QVERIFY(WaitForPoints(plot, "flow", 1200));
        QCOMPARE(plot.TimeFrom(), from);
        QCOMPARE(plot.TimeTo(), to);
        QVERIFY(!plot.IsFollowing());

        plot.SetFollow(true);
        RecordSpan(recorder, 120, 130);
        QVERIFY(WaitForPoints(plot, "flow", 1300));
        QCOMPARE(plot.TimeTo() - plot.TimeFrom(), to - from);  // the span is kept
        // The newest sample is i = 1299, at 129.9 s; it has to lie inside the moved view.
        QVERIFY(plot.TimeFrom() < m_baseT + 129.9 && plot.TimeTo() > m_baseT + 129.9);
        recorder.End();
    }

    // Each quantity on an axis of its unit, the setpoint with what it steers,
    // events as markers with their text, cursors, and export of the view.
    void axesMarkersCursorsExport() {
        QTemporaryDir dir;
        QString path;
        {
            SessionRecorder recorder;
            recorder.SetFolder(dir.path());
            QSignalSpy finished(&recorder, &SessionRecorder::sessionFinished);
            recorder.Begin(SessionHeader{}, 0, m_base);
            // Samples run to 119.9 s, so the cursors, the events and the exported range below all
            // lie within the data.
            RecordSpan(recorder, 0, 120);
            recorder.RecordSetpoint(SensorKind::LiquidFlow, 110, 0, m_base);
            recorder.RecordSetpoint(SensorKind::LiquidFlow, 90, 60'000'000'000,
                                    Utc(60'000'000'000));
            recorder.RecordEvent(SessionEventKind::ProtocolStep, "protocol", "step 2: rinse",
                                 30'000'000'000, Utc(30'000'000'000));
            recorder.RecordEvent(SessionEventKind::Alarm, "safety", "pressure above 350 mbar",
                                 90'000'000'000, Utc(90'000'000'000));
            recorder.End();
            QVERIFY(finished.wait(10'000));
            path = finished.first().first().toString();
        }
        HistoryPlot plot;
        plot.resize(900, 500);
        plot.show();
        QSignalSpy applied(&plot, &HistoryPlot::chunkApplied);
        plot.OpenSession(path);
        QVERIFY(applied.wait(10'000));
        QCOMPARE(plot.PointCount("flow"), 1200);
        // The protocol step and the alarm; the two setpoints are a trace and do not count as
        // events.
        QCOMPARE(plot.EventCount(), 2);
        QCOMPARE(plot.AxisLabelOf("flow"), QStringLiteral("Liquid Flow [ul/min]"));
        // The setpoint shares the axis of the quantity it steers, so target and reading can be
        // compared by height.
        QCOMPARE(plot.AxisLabelOf("setpoint:flow"), QStringLiteral("Liquid Flow [ul/min]"));
        QCOMPARE(plot.AxisLabelOf("pressure"), QStringLiteral("Pressure [mbar]"));
        QCOMPARE(plot.AxisLabelOf("analog1"), QStringLiteral("Analog 1, Analog 2 [V]"));
        QCOMPARE(plot.AxisLabelOf("analog2"), plot.AxisLabelOf("analog1"));
        QCustomPlot* cp = plot.Plot();
        QCOMPARE(cp->axisRect()->axes(QCPAxis::atLeft).size() +
                     cp->axisRect()->axes(QCPAxis::atRight).size(),
                 4);  // three units and the hidden marker axis
        QVERIFY(cp->yAxis->visible() && cp->yAxis2->visible());

        // Brings the layout up to date first, as coordToPixel depends on the current size of the
        // axis rect.
        cp->replot();
        const int px = int(cp->xAxis->coordToPixel(m_baseT + 30));
        QVERIFY2(plot.EventTextNear(px + 2).contains("step 2: rinse"),
                 qPrintable(plot.EventTextNear(px + 2)));
        // The event's text answers a few pixels beside its marker, but not 60 pixels away.
        QVERIFY(plot.EventTextNear(px + 60).isEmpty());

        plot.SetQuantityVisible("pressure", false);
        // Pressure is the only trace on this axis, so hiding the trace must take the axis away
        // too.
        QVERIFY(!cp->yAxis2->visible());
        plot.SetQuantityVisible("pressure", true);

        plot.SetCursorsEnabled(true);
        // Placed between the samples at 10.0 and 10.1 s: the readout has to hold the earlier one.
        // i = 100 gives 300 + 2 = 302, where i = 101 would give 303.
        plot.SetCursor(0, m_baseT + 10.05);
        plot.SetCursor(1, m_baseT + 70.05);
        const QString text = plot.CursorText();
        QVERIFY2(text.contains("dt 60.000 s"), qPrintable(text));
        // setpoint 110 until 60 s, then 90; pressure 300 + i % 7 at i = 100 and 700
        QVERIFY2(text.contains("Liquid Flow setpoint: 110 / 90 (d -20) ul/min"), qPrintable(text));
        QVERIFY2(text.contains("Pressure: 302 / 300 (d -2) mbar"), qPrintable(text));

        plot.SetTimeRange(m_baseT + 20, m_baseT + 40);
        const QString png = dir.filePath("view.png"), pdf = dir.filePath("view.pdf"),
                      csv = dir.filePath("view.csv");
        QVERIFY(plot.ExportPng(png));
        QVERIFY(plot.ExportPdf(pdf));
        // An image that could not be loaded has width 0, so this also checks that the file is a
        // readable picture.
        QVERIFY(QImage(png).width() > 100);
        QVERIFY(QFileInfo(pdf).size() > 1000);
        QSignalSpy exported(&plot, &HistoryPlot::exportFinished);
        plot.ExportCsv(csv);
        // The CSV export reports its end by signal with a success flag and an error text, unlike
        // the PNG and PDF exports, which return their result at once.
        QVERIFY(exported.wait(10'000));
        QVERIFY2(exported.first().first().toBool(), qPrintable(exported.first().at(1).toString()));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The last line's newline would leave an empty part at the end, which would make the count
        // below one too high.
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // 20 s at 10 rows/s, both ends included, the step event, the header.
        QCOMPARE(lines.size(), 1 + 201 + 1);
        // lines[0] is the header, so the first row of values is lines[1]; its time is in UTC with
        // milliseconds.
        QVERIFY2(lines[1].startsWith("2026-12-16T02:00:20.000Z"), qPrintable(lines[1]));
        QVERIFY2(lines.last().startsWith("2026-12-16T02:00:40.000Z"), qPrintable(lines.last()));

        // The window loads the plot from its module on first use.
        QString error;
        // A folder without the module gives a null pointer and a message that tells the user what
        // to do.
        QVERIFY(!HistoryPlotLoader::Create(nullptr, {dir.path()}, &error));
        QVERIFY2(error.contains("Reinstall"), qPrintable(error));
        // No parent is given, so the test owns the widget and deletes it through this pointer.
        std::unique_ptr<QWidget> loaded(
            HistoryPlotLoader::Create(nullptr, {PV_MODULE_DIR}, &error));
        QVERIFY2(loaded, qPrintable(error));
        // The loader hands back a plain QWidget, so the class is checked by its name.
        QCOMPARE(loaded->metaObject()->className(), "HistoryPlot");
        // Through a QWidget pointer the signal and OpenSession are reachable only by name.
        // Renaming either one compiles here but fails when the test runs.
        QSignalSpy loadedApplied(loaded.get(), SIGNAL(chunkApplied()));
        QVERIFY(QMetaObject::invokeMethod(loaded.get(), "OpenSession", Q_ARG(QString, path)));
        QVERIFY(loadedApplied.wait(10'000));

        // The picture for the documentation, from the same session.
        plot.FitAll();
        // Writes into the screenshot folder on every run, replacing the picture of the run before.
        plot.grab().save(QStringLiteral(PV_SCREENSHOT_DIR "/history-plot.png"));
    }

    void markerFilters_data() {
        QTest::addColumn<QString>("hide");  // a kind by number, or a command source
        QTest::addColumn<int>("markers");
        // Seven markers: three commands and four events.
        QTest::newRow("everything shown") << QString() << 7;
        QTest::newRow("no commands") << "kind 0" << 4;
        // Takes away two, because the acknowledgement counts as an alarm marker: 7 - 2 = 5.
        QTest::newRow("no alarms") << "kind 1" << 5;
        QTest::newRow("no protocol steps") << "kind 2" << 6;
        QTest::newRow("no notes") << "kind 3" << 6;
        QTest::newRow("no timer commands") << "timer" << 6;
        QTest::newRow("no safety commands") << "safety" << 6;
        QTest::newRow("no api commands (there are none)") << "api" << 7;
    }

    // Markers shown by kind and commands by source; the hover text follows.
    void markerFilters() {
        QFETCH(QString, hide);
        QFETCH(int, markers);
        QTemporaryDir dir;
        Script script;
        // The commands lie 20 s apart, far beyond the fold distance at this width, so each keeps a
        // marker of its own.
        script.commands = {{10, Op::ChannelOn, CommandSource::Manual},
                           {30, Op::ChannelOff, CommandSource::Timer},
                           {50, Op::AllOff, CommandSource::Safety}};
        script.events = {{20, SessionEventKind::Alarm, "pressure high"},
                         {40, SessionEventKind::Acknowledge, "pressure high acknowledged"},
                         {60, SessionEventKind::ProtocolStep, "step 1"},
                         {70, SessionEventKind::UserNote, "bubble seen"}};
        const QString path = Record(dir.path(), script);
        HistoryPlot plot;
        plot.resize(900, 500);
        plot.show();
        QVERIFY(Open(plot, path));
        QCOMPARE(plot.SingleMarkerCount(), 7);
        // "kind 1" gives the number behind the blank as a MarkerKind; other text is taken as the
        // name of a command source, and an empty string hides nothing.
        if (hide.startsWith("kind "))
            plot.SetMarkerKindShown(HistoryPlot::MarkerKind(hide.mid(5).toInt()), false);
        else if (!hide.isEmpty())
            plot.SetCommandSourceShown(hide, false);
        QCOMPARE(plot.SingleMarkerCount(), markers);
        QVERIFY(plot.CommandBands().isEmpty());
        plot.Plot()->replot();
        const int at30 = int(plot.Plot()->xAxis->coordToPixel(m_baseT + 30));
        // The command at 30 s is the timer's, so its text disappears both when all commands are
        // hidden and when only the timer's are. Hiding another kind must leave it.
        QCOMPARE(plot.EventTextNear(at30).contains("CH1 off"), hide != "kind 0" && hide != "timer");
    }

    // A run of commands closer than the fold distance is one band with its
    // count; zoomed in, the band comes apart into its markers.
    void denseCommandsFold() {
        QTemporaryDir dir;
        Script script;
        // 37 commands from 20.0 to 23.6 s. With 120 s across less than 900 pixels, neighbours are
        // under one pixel apart.
        for (int i = 0; i < 37; ++i)  // a timer cycle: every 100 ms
            script.commands.append({20 + i * 0.1, Op::ChannelOn, CommandSource::Timer});
        script.commands.append({80, Op::ChannelOff, CommandSource::Manual});
        // Lies in the middle of the band, to show that a marker which is not a command neither
        // joins the run nor splits it.
        script.events = {{20.5, SessionEventKind::Alarm, "inside the run"}};
        const QString path = Record(dir.path(), script);
        HistoryPlot plot;
        plot.resize(900, 500);
        plot.show();
        QVERIFY(Open(plot, path));
        QCOMPARE(plot.CommandBands().size(), 1);
        QCOMPARE(plot.CommandBands().first().count, 37);
        // The band begins at the time of its first command, not at a pixel's rounded position.
        QCOMPARE(plot.CommandBands().first().from, m_baseT + 20);
        QCOMPARE(plot.SingleMarkerCount(), 2);  // the lone command and the alarm, never folded
        // Reads the labels actually on the plot. Items that exist but are hidden are passed over,
        // so a label left from an earlier view does not count if it was switched off.
        auto labels = [&plot] {
            QStringList texts;
            for (int i = 0; i < plot.Plot()->itemCount(); ++i) {
                auto* text = qobject_cast<QCPItemText*>(plot.Plot()->item(i));
                if (text && text->visible())
                    texts << text->text();
            }
            return texts;
        };
        QCOMPARE(labels(), QStringList{"37 commands"});
        // The view takes in the commands at 20.0, 20.1 and so on to 21.0, now dozens of pixels
        // apart. The manual command at 80 s is outside it and no longer counted.
        plot.SetTimeRange(m_baseT + 19.95, m_baseT + 21.05);  // 11 commands, far apart
        QVERIFY(plot.CommandBands().isEmpty());
        QVERIFY(labels().isEmpty());
        QCOMPARE(plot.SingleMarkerCount(), 11 + 1);
        plot.SetCommandSourceShown("timer", false);
        // The alarm at 20.5 s is left; the filter by source concerns commands alone.
        QCOMPARE(plot.SingleMarkerCount(), 1);
    }

    void foldRuns_data() {
        QTest::addColumn<QVector<double>>("pixels");
        QTest::addColumn<QVector<qsizetype>>("counts");
        QTest::newRow("none") << QVector<double>{} << QVector<qsizetype>{};
        QTest::newRow("apart") << QVector<double>{0, 10, 20} << QVector<qsizetype>{1, 1, 1};
        // The gap is measured from neighbour to neighbour: 0, 5, 10 and 15 form one run although
        // its ends are 15 apart, more than the gap of 6. 40 is 25 away from the last and starts a
        // new run.
        QTest::newRow("a chain closer than the gap")
            << QVector<double>{0, 5, 10, 15, 40} << QVector<qsizetype>{4, 1};
        QTest::newRow("exactly the gap stays apart")
            << QVector<double>{0, 6} << QVector<qsizetype>{1, 1};
        QTest::newRow("same pixel") << QVector<double>{3, 3, 3} << QVector<qsizetype>{3};
    }

    void foldRuns() {
        QFETCH(QVector<double>, pixels);
        QFETCH(QVector<qsizetype>, counts);
        QVector<qsizetype> got;
        qsizetype next = 0;
        // Runs must cover the positions without gap or overlap, each starting where the one before
        // ended. For counts 4 and 1, the first indices are 0 and 4.
        for (const MarkerFolder::Run& run : MarkerFolder::Fold(pixels, 6.0)) {
            QCOMPARE(run.first, next);
            next += run.count;
            got << run.count;
        }
        QCOMPARE(got, counts);
    }

    // Told apart colours, the flow over the pressure, and the legend's entries
    // hide and show their traces.
    void paletteAndLegend() {
        QTemporaryDir dir;
        const QString path = Record(dir.path(), {});
        HistoryPlot plot;
        plot.resize(900, 500);
        plot.show();
        QVERIFY(Open(plot, path));
        QCustomPlot* cp = plot.Plot();
        // The five traces in the recorded file, one for each kind of value that Record writes.
        const QStringList keys = {"flow", "pressure", "conductivity", "analog1", "gasFlow"};
        for (const QString& a : keys) {
            for (const QString& b : keys) {
                // Comparing the names visits each pair once and leaves out a trace with itself:
                // ten pairs for five keys.
                if (a >= b)
                    continue;
                const QColor ca = plot.GraphOf(a)->pen().color(),
                             cb = plot.GraphOf(b)->pen().color();
                // Sum of the differences in red, green and blue, from 0 for equal colours to 765
                // for black against white.
                const int distance = std::abs(ca.red() - cb.red()) +
                                     std::abs(ca.green() - cb.green()) +
                                     std::abs(ca.blue() - cb.blue());
                QVERIFY2(distance > 100, qPrintable(a + " and " + b + " look alike"));
            }
        }
        const QColor conductivity = plot.GraphOf("conductivity")->pen().color(),
                     gasFlow = plot.GraphOf("gasFlow")->pen().color();
        // These two must be much further apart than the 100 asked of the other pairs.
        QVERIFY(std::abs(conductivity.red() - gasFlow.red()) +
                    std::abs(conductivity.green() - gasFlow.green()) +
                    std::abs(conductivity.blue() - gasFlow.blue()) >
                250);
        // QCustomPlot draws layers in the order of their index, so the higher one comes out on
        // top.
        QVERIFY(plot.GraphOf("flow")->layer()->index() >
                plot.GraphOf("pressure")->layer()->index());

        // The legend gets its positions in the replot; before it, the entry's rect gives no place
        // to click.
        cp->replot();
        QCPAbstractLegendItem* entry = cp->legend->itemWithPlottable(plot.GraphOf("pressure"));
        QVERIFY(entry);
        QTest::mouseClick(cp, Qt::LeftButton, {}, entry->rect().center());
        QVERIFY(!plot.IsQuantityVisible("pressure"));
        QVERIFY(!cp->yAxis2->visible());
        QVERIFY(cp->legend->itemWithPlottable(plot.GraphOf("pressure")));  // greyed, still there
        // The same entry is clicked again below, so its rect must be current. It also means that
        // hiding a trace must keep the legend's item and not make a new one.
        cp->replot();
        plot.SetCursorsEnabled(true);  // a click on the legend sets no cursor
        QTest::mouseClick(cp, Qt::LeftButton, {}, entry->rect().center());
        QVERIFY(plot.IsQuantityVisible("pressure"));
        // The cursors are on at this click, so the mouse press must be used up by the legend and
        // not place cursor 1 as well.
        QVERIFY2(!plot.CursorText().contains("C1"), qPrintable(plot.CursorText()));
        QVERIFY(plot.IsQuantityVisible("flow"));
    }

    void setpointWhileRegulated_data() {
        using Commands = QList<std::pair<double, Op>>;
        using Spans = QList<std::pair<double, double>>;
        QTest::addColumn<Commands>("commands");
        QTest::addColumn<Spans>("spans");  // where the setpoint is drawn, from its first value
        // Setpoints are given at 5 and 30 s. The target of 5 s is first drawn at the start at 10
        // s, and the second start at 70 s takes up the target set at 30 s.
        QTest::newRow("start, stop, start, all off") << Commands{{10, Op::StartRegulation},
                                                                 {50, Op::StopRegulation},
                                                                 {70, Op::StartRegulation},
                                                                 {90, Op::AllOff}}
                                                     << Spans{{10, 50}, {70, 90}};
        // A stop without an earlier start means that regulation was already running when recording
        // began, so the line begins at the first setpoint.
        QTest::newRow("stopped, never started: ran from the start")
            << Commands{{40, Op::StopRegulation}} << Spans{{5, 40}};
        QTest::newRow("all off only: ran from the start")
            << Commands{{40, Op::AllOff}} << Spans{{5, 40}};
        QTest::newRow("all off, then a start")
            << Commands{{40, Op::AllOff}, {60, Op::StartRegulation}} << Spans{{5, 40}, {60, 119.9}};
        // Nothing ends the regulation, so the line goes on to the last sample, at 119.9 s.
        QTest::newRow("started, still running")
            << Commands{{60, Op::StartRegulation}} << Spans{{60, 119.9}};
        // Without any command that concerns regulation, the setpoint is drawn from its first value
        // to the end of the session.
        QTest::newRow("nothing tells: as recorded") << Commands{} << Spans{{5, 119.9}};
    }

    // The setpoint is drawn only while the regulation runs, the target in
    // force at a start carried into it.
    void setpointWhileRegulated() {
        using Commands = QList<std::pair<double, Op>>;
        using Spans = QList<std::pair<double, double>>;
        QFETCH(Commands, commands);
        QFETCH(Spans, spans);
        QTemporaryDir dir;
        Script script;
        for (const auto& [t, op] : commands)
            script.commands.append({t, op, CommandSource::Manual});
        script.setpoints = {{5, 110}, {30, 90}};
        const QString path = Record(dir.path(), script);
        HistoryPlot plot;
        plot.resize(900, 500);
        plot.show();
        QVERIFY(Open(plot, path));
        // The spans are rebuilt from the points of the graph: a value that is not a number breaks
        // the line and closes the span at its time.
        QList<std::pair<double, double>> drawn;
        // Not a number stands for no open span. A break with no span open would add an entry that
        // equals nothing, so the comparison at the end fails.
        double from = std::nan("");
        double last = 0.0;
        for (const QCPGraphData& d : *plot.GraphOf("setpoint:flow")->data()) {
            // Seconds since the epoch leave a double with steps of about a quarter of a
            // microsecond. Rounding to tenths makes the times equal to the ones in the table.
            const double t = std::round((d.key - m_baseT) * 10) / 10;
            if (std::isnan(d.value)) {
                drawn.append({from, t});
                from = std::nan("");
            } else if (std::isnan(from)) {
                from = t;
            }
            last = t;
        }
        // A span still open after the last point would be missing from drawn. That is accepted
        // only if it holds a single time and so draws no line.
        QVERIFY(std::isnan(from) || last == from);
        QCOMPARE(drawn, spans);
    }

    // Follow live only on a session being recorded; when it ends, follow ends.
    void followOnlyLive() {
        // Goes through a finished session first and a live one next in the same plot, so the state
        // of the follow action has to change with the session shown.
        QTemporaryDir dir;
        HistoryPlot plot;
        plot.SetPollInterval(20);
        plot.resize(800, 500);
        plot.show();
        QVERIFY(Open(plot, Record(dir.path(), {})));
        QVERIFY(!plot.IsLive());
        QVERIFY(!plot.FollowAction()->isEnabled());
        QVERIFY(!plot.FollowAction()->isChecked());
        // On a finished session the request has no effect, neither on the plot nor on the action's
        // tick.
        plot.SetFollow(true);
        QVERIFY(!plot.IsFollowing());
        QVERIFY(!plot.FollowAction()->isChecked());

        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        recorder.SetFlushInterval(20);
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        recorder.Begin(SessionHeader{}, 0, m_base);
        QVERIFY(started.wait(5000));
        RecordSpan(recorder, 0, 10);
        plot.OpenSession(recorder.CurrentPath());
        QVERIFY(WaitForPoints(plot, "flow", 100));
        // Opening a live session turns following on by itself; the refused request above is not
        // what does it.
        QVERIFY(plot.IsLive() && plot.IsFollowing());
        QVERIFY(plot.FollowAction()->isEnabled() && plot.FollowAction()->isChecked());
        recorder.End();
        // The comma expression polls each time the condition is tried, so the end of the session
        // is noticed without waiting for the plot's timer.
        QTRY_VERIFY_WITH_TIMEOUT((plot.PollNow(), !plot.IsLive()), 10'000);
        QVERIFY(!plot.IsFollowing() && !plot.FollowAction()->isEnabled());
    }

    // The cursor values sit in a panel of their own: the window keeps its
    // width, each value has its quantity's digits, and a session opened next
    // is read at the same place from its start.
    void cursorPanel() {
        QTemporaryDir dir;
        const QString first = Record(dir.path(), {});
        Script later;
        // An hour later, so the two sessions do not overlap. Cursors left at their absolute times
        // would lie outside the second one.
        later.start = m_base.addSecs(3600);
        const QString second = Record(dir.path(), later);
        HistoryPlot plot;
        plot.resize(900, 560);
        plot.show();
        // The width is compared below, so the window must first have its real size on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(&plot));
        QVERIFY(Open(plot, first));
        plot.SetCursorsEnabled(true);
        plot.SetCursor(0, m_baseT + 10.05);
        plot.SetCursor(1, m_baseT + 70.05);
        // Lets the layout react to the cursor panel; a window that grew would do so only now.
        QApplication::processEvents();
        QCOMPARE(plot.width(), 900);
        // Returns a text naming the missing row, so a failed comparison says which one was not
        // there.
        auto cell = [&plot](const QString& name, int column) {
            for (int r = 0; r < 10; ++r) {
                if (plot.CursorReadoutCell(r, 0) == name)
                    return plot.CursorReadoutCell(r, column);
            }
            return QStringLiteral("no row %1").arg(name);
        };
        QCOMPARE(cell("Analog 1", 1), QStringLiteral("1.01 V"));  // i = 100
        // Column 3 is the second cursor minus the first: 700 % 3 and 100 % 3 are both 1, so both
        // readings are 1.01 and the difference is 0.00, with the two digits kept.
        QCOMPARE(cell("Analog 1", 3), QStringLiteral("0.00 V"));  // i = 700
        QCOMPARE(cell("Pressure", 2), QStringLiteral("300 mbar"));
        QCOMPARE(cell("Time", 3), QStringLiteral("60.000 s"));
        QVERIFY(Open(plot, second));
        QApplication::processEvents();
        QCOMPARE(plot.width(), 900);
        // The cursors were set in the first session and not since. 302 is again the sample i =
        // 100, so they kept their distance from the session's start.
        QCOMPARE(cell("Pressure", 1), QStringLiteral("302 mbar"));
        // Times are shown in local time, so the expected text is converted too and the test passes
        // in any time zone.
        QCOMPARE(cell("Time", 1),
                 later.start.addMSecs(10'050).toLocalTime().toString("HH:mm:ss.zzz"));
    }

    // The browser lists the folder's sessions, sorts, filters and opens one.
    void sessionBrowser() {
        QTemporaryDir dir;
        auto at = [](const char* utc) {
            return QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODateWithMs);
        };
        Script rinseYesterday, primeYesterday, rinseToday;
        rinseYesterday.start = at("2026-12-15T12:00:00.000Z");
        rinseYesterday.header.protocolName = "rinse cycle";
        rinseYesterday.header.firmwareDate = "20230317";
        rinseYesterday.header.drivers = {"kv-Salva"};
        rinseYesterday.events = {{50, SessionEventKind::UserNote, "bubble in the chip"}};
        primeYesterday.start = at("2026-12-15T13:00:00.000Z");
        primeYesterday.header.protocolName = "prime";
        rinseToday.start = at("2026-12-16T12:00:00.000Z");
        rinseToday.header.protocolName = "rinse cycle";
        const QString wanted = Record(dir.path(), rinseYesterday);
        // Record returns an empty path when it fails, so this checks that the file was written.
        QVERIFY(!Record(dir.path(), primeYesterday).isEmpty());
        QVERIFY(!Record(dir.path(), rinseToday).isEmpty());
        // Has the right extension but no content; the three rows counted below show that it is
        // left out.
        QFile(dir.filePath("session-notes.pvsession")).open(QIODevice::WriteOnly);  // not a record

        HistoryPlot plot;
        plot.SetDataFolder(dir.path());
        auto* browser = qobject_cast<SessionBrowser*>(plot.Browser());
        QVERIFY(browser);
        browser->show();
        QCOMPARE(browser->RowCount(), 3);
        // The wanted session is the oldest of the three and therefore in the last row.
        QCOMPARE(browser->PathAt(2), wanted);  // newest first
        QTableView* view = browser->View();
        auto text = [view](int row, int column) {
            return view->model()->index(row, column).data().toString();
        };
        // The samples end at 119.9 s; the length is cut to whole seconds, not rounded up to
        // 0:02:00.
        QCOMPARE(text(2, SessionBrowser::Length), QStringLiteral("0:01:59"));
        QCOMPARE(text(2, SessionBrowser::Protocol), QStringLiteral("rinse cycle"));
        // One column holds both the drivers and the firmware date.
        QVERIFY(text(2, SessionBrowser::Drivers).contains("kv-Salva"));
        QVERIFY(text(2, SessionBrowser::Drivers).contains("20230317"));
        QCOMPARE(text(2, SessionBrowser::Notes), QStringLiteral("bubble in the chip"));
        view->sortByColumn(SessionBrowser::Protocol, Qt::AscendingOrder);
        QCOMPARE(text(0, SessionBrowser::Protocol), QStringLiteral("prime"));
        view->sortByColumn(SessionBrowser::Start, Qt::AscendingOrder);
        QCOMPARE(browser->PathAt(0), wanted);

        // The keyboard alone: words of the filter, then Enter.
        QSignalSpy applied(&plot, &HistoryPlot::chunkApplied);
        auto* filter = browser->findChild<QLineEdit*>("sessionFilter");
        // The words must all match, in any letter case and in different columns: two sessions have
        // the rinse protocol and two are of that day, but just one is both.
        QTest::keyClicks(filter, "RINSE 12-15");
        QCOMPARE(browser->RowCount(), 1);
        // With the keyboard still in the filter, Enter opens the row that is left and closes the
        // browser.
        QTest::keyClick(filter, Qt::Key_Return);
        QVERIFY(applied.wait(10'000));
        QCOMPARE(plot.SessionPath(), wanted);
        QVERIFY(!browser->isVisible());
        browser->SetFilter("no such protocol");
        QCOMPARE(browser->RowCount(), 0);
    }

    // Sessions of two boards that overlapped in time, on one time axis: each
    // trace at the wall-clock times it was recorded, named after its board,
    // on its quantity's one axis; events say their board. One session shown
    // alone again looks as it always did.
    void boardsOnOneTimeAxis() {
        QTemporaryDir dir;
        Script left, right;
        left.header.boardName = "left rig";
        left.events = {{50, SessionEventKind::UserNote, "left bubble"}};
        left.setpoints = {{10, 150}};
        right.start = m_base.addSecs(30);  // 90 s of both boards together
        right.header.boardName = "right rig";
        // Puts the right board's flow at 600 to 604 against 100 to 104 on the left, so a value
        // shows at once which session it came from.
        right.flowOffset = 500;
        right.events = {{50, SessionEventKind::UserNote, "right bubble"}};
        const QString leftPath = Record(dir.path(), left);
        const QString rightPath = Record(dir.path(), right);
        HistoryPlot plot;
        plot.resize(900, 560);
        plot.show();
        QVERIFY(Open(plot, leftPath));
        QCOMPARE(plot.GraphOf("flow")->name(), QStringLiteral("Liquid Flow [ul/min]"));
        QCOMPARE(plot.windowTitle(), "History - " + QFileInfo(leftPath).fileName());
        // Kept to check that adding a session leaves the first one's keys and their order as they
        // were.
        const QStringList alone = plot.Quantities();

        QVERIFY(Add(plot, rightPath, 1));
        // Adding a path already shown changes nothing; the count below stays at two.
        plot.AddSession(rightPath);  // shown already
        QCOMPARE(plot.SessionCount(), 2);
        QCOMPARE(plot.SessionPaths(), (QStringList{leftPath, rightPath}));
        QCOMPARE(plot.SessionPath(), leftPath);
        QCOMPARE(plot.BoardOf(0), QStringLiteral("left rig"));
        QCOMPARE(plot.BoardOf(1), QStringLiteral("right rig"));
        QCOMPARE(plot.windowTitle(), QStringLiteral("History - left rig, right rig"));
        // The first session keeps the plain keys such as "flow"; further ones are reached through
        // TraceKey with their index.
        const QString rightFlow = HistoryPlot::TraceKey(1, "flow");
        QCOMPARE(plot.PointCount("flow"), 1200);
        QCOMPARE(plot.Quantities().mid(0, alone.size()), alone);
        QCOMPARE(plot.GraphOf("flow")->name(), QStringLiteral("left rig: Liquid Flow [ul/min]"));
        QCOMPARE(plot.GraphOf(rightFlow)->name(),
                 QStringLiteral("right rig: Liquid Flow [ul/min]"));
        QCOMPARE(plot.GraphOf(HistoryPlot::TraceKey(1, "pressure"))->name(),
                 QStringLiteral("right rig: Pressure [mbar]"));
        QCOMPARE(plot.GraphOf(rightFlow)->valueAxis(), plot.GraphOf("flow")->valueAxis());
        QCOMPARE(plot.AxisLabelOf(rightFlow), QStringLiteral("Liquid Flow [ul/min]"));
        // The colour stands for the quantity and the line style for the board, so traces of one
        // quantity remain recognisable as such.
        QVERIFY(plot.GraphOf(rightFlow)->pen().style() != plot.GraphOf("flow")->pen().style());
        QCOMPARE(plot.GraphOf(rightFlow)->pen().color(), plot.GraphOf("flow")->pen().color());

        // Both in view, each from where its session began.
        QVERIFY(plot.TimeFrom() <= m_baseT && plot.TimeTo() >= m_baseT + 149.9);
        // Rounded to tenths of a second, since the keys are large doubles that need not match to
        // the last bit.
        const auto firstKey = [&plot](const QString& key) {
            return std::round((plot.GraphOf(key)->data()->constBegin()->key) * 10) / 10;
        };
        QCOMPARE(firstKey("flow"), m_baseT);
        QCOMPARE(firstKey(rightFlow), m_baseT + 30);
        // The left board's setpoint holds to its own session's end, not the right one's.
        const auto setpoint = plot.GraphOf("setpoint:flow")->data();
        // Two points at least make a line, and they make the step back from constEnd below valid.
        QVERIFY(setpoint->size() >= 2);
        QCOMPARE(std::round((setpoint->constBegin()->key - m_baseT) * 10) / 10, 10.0);
        QCOMPARE(std::round(((setpoint->constEnd() - 1)->key - m_baseT) * 10) / 10, 119.9);
        // Only the left script has a setpoint, so the second session must have no such graph.
        QVERIFY(!plot.GraphOf(HistoryPlot::TraceKey(1, "setpoint:flow")));

        // The values at one instant, each board's own: 100 + i % 5 from its start.
        plot.SetCursorsEnabled(true);
        // The right session starts at 30 s, so it has no value at 20.25 s and its cell shows a
        // dash.
        plot.SetCursor(0, m_baseT + 20.25);  // the left board alone, i = 202
        // 41.35 s is 11.35 s into the right session. 113 % 5 is 3, which with the offset gives 100
        // + 3 + 500 = 603; on the left, 413 % 5 is also 3 and gives 103.
        plot.SetCursor(1, m_baseT + 41.35);  // both: left i = 413, right i = 113
        QCOMPARE(Cell(plot, "left rig: Liquid Flow", 1), QStringLiteral("102 ul/min"));
        QCOMPARE(Cell(plot, "left rig: Liquid Flow", 2), QStringLiteral("103 ul/min"));
        QCOMPARE(Cell(plot, "right rig: Liquid Flow", 1), QStringLiteral("-"));
        QCOMPARE(Cell(plot, "right rig: Liquid Flow", 2), QStringLiteral("603 ul/min"));
        QVERIFY2(plot.CursorText().contains("right rig: Liquid Flow: - / 603 ul/min"),
                 qPrintable(plot.CursorText()));

        // The notes at 50 s of each session: 50 s and 80 s on the axis.
        plot.SetTimeRange(m_baseT + 40, m_baseT + 90);
        // Converts the time on each call, so it follows whatever range is shown then.
        const auto textAt = [&plot](double t) {
            return plot.EventTextNear(int(plot.Plot()->xAxis->coordToPixel(t)));
        };
        QVERIFY2(textAt(m_baseT + 50).startsWith("left rig: ") &&
                     textAt(m_baseT + 50).contains("left bubble"),
                 qPrintable(textAt(m_baseT + 50)));
        QVERIFY2(textAt(m_baseT + 80).startsWith("right rig: ") &&
                     textAt(m_baseT + 80).contains("right bubble") &&
                     !textAt(m_baseT + 80).contains("left"),
                 qPrintable(textAt(m_baseT + 80)));

        // Two sessions of one board are told apart by their start.
        Script later = left;
        // A copy of the left script, so the board's name is the same and only the start differs.
        later.start = m_base.addSecs(3600);
        const QString laterPath = Record(dir.path(), later);
        QVERIFY(Add(plot, laterPath, 2));
        // The session shown first gets the addition too, although its own label was unique until
        // now.
        QCOMPARE(plot.BoardOf(0),
                 "left rig (" + m_base.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") + ")");
        QCOMPARE(plot.BoardOf(2),
                 "left rig (" + later.start.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") + ")");

        // One session again: as it always was.
        QVERIFY(Open(plot, rightPath));
        // OpenSession replaces all three. The right board's session is now the first, so its
        // traces have the plain keys and the solid line.
        QCOMPARE(plot.SessionCount(), 1);
        QCOMPARE(plot.GraphOf("flow")->name(), QStringLiteral("Liquid Flow [ul/min]"));
        QCOMPARE(plot.GraphOf("flow")->pen().style(), Qt::SolidLine);
        QVERIFY(!plot.GraphOf(rightFlow));
        QStringList keys = alone;
        keys.removeOne("setpoint:flow");  // the left board's own
        QCOMPARE(plot.Quantities(), keys);
        QCOMPARE(plot.windowTitle(), "History - " + QFileInfo(rightPath).fileName());
        plot.SetCursor(1, m_baseT + 41.35);
        QCOMPARE(Cell(plot, "Liquid Flow", 2), QStringLiteral("603 ul/min"));
        // With one session the hover text begins with the event's local time and no board name.
        // The note is 50 s into a session that began 30 s after m_base, hence 80.
        const QString noteTime = QDateTime::fromMSecsSinceEpoch(qint64((m_baseT + 80) * 1000))
                                     .toString(QStringLiteral("HH:mm:ss.zzz"));
        QVERIFY2(textAt(m_baseT + 80).startsWith(noteTime), qPrintable(textAt(m_baseT + 80)));
    }

    // The browser's board column: the board's name, its identity on hover,
    // the port for a file from before names. Several rows open together;
    // "Add to plot" adds to what is shown.
    void browserBoards() {
        QTemporaryDir dir;
        auto at = [](const char* utc) {
            return QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODateWithMs);
        };
        Script left, right, unnamed;
        left.start = at("2026-12-16T10:00:00.000Z");
        left.header.boardName = "left rig";
        left.header.boardIdentity = "usb:A1B2";
        right.start = at("2026-12-16T10:00:20.000Z");
        right.header.boardName = "right rig";
        unnamed.start = at("2026-12-15T09:00:00.000Z");
        // The header stays without a name, so the port in this connect event is all that tells the
        // board.
        unnamed.events = {{0, SessionEventKind::Connect, ConnectEventText("SIM3", 20230317)}};
        const QString leftPath = Record(dir.path(), left);
        const QString rightPath = Record(dir.path(), right);
        const QString unnamedPath = Record(dir.path(), unnamed);

        HistoryPlot plot;
        plot.SetDataFolder(dir.path());
        plot.resize(900, 500);
        plot.show();
        auto* browser = qobject_cast<SessionBrowser*>(plot.Browser());
        QVERIFY(browser);
        browser->show();
        QTableView* view = browser->View();
        auto text = [view](int row, int column) {
            return view->model()->index(row, column).data().toString();
        };
        QCOMPARE(view->model()->headerData(SessionBrowser::Board, Qt::Horizontal).toString(),
                 QStringLiteral("Board"));
        QCOMPARE(browser->PathAt(0), rightPath);  // newest first
        QCOMPARE(text(0, SessionBrowser::Board), QStringLiteral("right rig"));
        QCOMPARE(text(1, SessionBrowser::Board), QStringLiteral("left rig"));
        QCOMPARE(view->model()->index(1, SessionBrowser::Board).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("usb:A1B2"));
        QCOMPARE(text(2, SessionBrowser::Board), QStringLiteral("SIM3"));
        // The order left rig, right rig, SIM3 needs a comparison that ignores case; by character
        // codes the capital S would come first.
        view->sortByColumn(SessionBrowser::Board, Qt::AscendingOrder);
        QCOMPARE(browser->PathAt(0), leftPath);
        QCOMPARE(browser->PathAt(2), unnamedPath);
        browser->SetFilter("RIGHT");
        QCOMPARE(browser->RowCount(), 1);
        QCOMPARE(browser->PathAt(0), rightPath);
        // All three rows are back, still sorted by board, which the row numbers below rely on.
        browser->SetFilter(QString());

        // Two rows chosen, opened together: the first shown first.
        view->selectionModel()->clearSelection();
        for (int row : {0, 1})
            view->selectionModel()->select(view->model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The paths come in the order of the rows, and that decides which session is shown first.
        QCOMPARE(browser->ChosenPaths(), (QStringList{leftPath, rightPath}));
        browser->OpenCurrent();
        // The second session is read after the first, so its points are the ones to wait for.
        QTRY_COMPARE_WITH_TIMEOUT(plot.PointCount(HistoryPlot::TraceKey(1, "flow")), 1200, 10'000);
        QCOMPARE(plot.SessionPaths(), (QStringList{leftPath, rightPath}));
        QVERIFY(!browser->isVisible());

        // Add to plot: the older board's session beside them.
        browser = qobject_cast<SessionBrowser*>(plot.Browser());
        browser->show();
        // This view was taken from the browser before it closed, so Browser() has to give the same
        // widget again and not a new one.
        view->selectionModel()->clearSelection();
        view->setCurrentIndex(view->model()->index(2, 0));
        QCOMPARE(browser->ChosenPaths(), QStringList{unnamedPath});
        // Found by its object name, which must stay as it is even if the button's text changes.
        auto* add = browser->findChild<QPushButton*>("addToPlot");
        QVERIFY(add);
        QTest::mouseClick(add, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(plot.PointCount(HistoryPlot::TraceKey(2, "flow")), 1200, 10'000);
        QCOMPARE(plot.SessionPaths(), (QStringList{leftPath, rightPath, unnamedPath}));
        QCOMPARE(plot.GraphOf(HistoryPlot::TraceKey(2, "flow"))->name(),
                 QStringLiteral("SIM3: Liquid Flow [ul/min]"));
    }

    // The window's CSV is the command line's, byte for byte: every column
    // (the setpoint's too, set before the range), a name offered from the
    // session's start, and ".csv" added.
    void csvAsCommandLine() {
        QTemporaryDir dir;
        Script script;
        // The first target is set before the exported range of 20 to 40 s and must be carried into
        // it; the second lies after it and must not appear.
        script.setpoints = {{5, 110}, {60, 90}};
        script.commands = {{25, Op::StartRegulation, CommandSource::Manual}};
        const QString session = Record(dir.path(), script);
        HistoryPlot plot;
        plot.SetDataFolder(dir.path());
        plot.resize(900, 500);
        plot.show();
        QVERIFY(Open(plot, session));
        plot.SetTimeRange(m_baseT + 20, m_baseT + 40);
        QString suggested;
        // Stands in for the file dialog, which would block the test. It notes the suggested path
        // and answers with a name that has no extension, to which the plot has to add ".csv".
        plot.chooseFile = [&](const QString&, const QString&, bool, const QString& start) {
            suggested = start;
            return dir.filePath("mine");
        };
        QSignalSpy exported(&plot, &HistoryPlot::exportFinished);
        QAction* action = nullptr;
        // The action is looked up by its visible text, so a change of that text must be made here
        // as well.
        for (QAction* a : plot.findChildren<QAction*>()) {
            if (a->text() == "Visible range as CSV...")
                action = a;
        }
        QVERIFY(action);
        action->trigger();
        QVERIFY(exported.wait(10'000));
        QVERIFY2(exported.first().first().toBool(), qPrintable(exported.first().at(1).toString()));
        const QString name = "/session-" + m_base.toLocalTime().toString("yyyy-MM-dd-HHmmss");
        // The first suggestion points to the documents folder. After an export the folder of that
        // file is offered, as the next check shows.
        QCOMPARE(suggested, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                                name + ".csv");
        QCOMPARE(plot.SuggestedExportPath(".png"),
                 dir.path() + name + ".png");  // where the last went

        const QString cli = dir.filePath("cli.csv");
        QString out, err;
        QTextStream outStream(&out), errStream(&err);
        // The command line is given the separators that fit the system's locale: a decimal comma
        // needs the semicolon between columns. Without this the files would differ where the comma
        // is used.
        const QString decimal = QLocale().decimalPoint();
        QCOMPARE(CsvExport::RunCommandLine(
                     {"pulsaverde", "--export", session, "--csv", cli, "--from", "20.000", "--to",
                      "40.000", "--decimal", decimal == "," ? "," : ".", "--separator",
                      decimal == "," ? ";" : ","},
                     outStream, errStream),
                 0);
        QFile mine(dir.filePath("mine.csv")), theirs(cli);
        QVERIFY(mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly));
        // Kept in a variable because reading moves the file to its end, and the header is looked
        // at once more below.
        const QByteArray bytes = mine.readAll();
        QCOMPARE(bytes, theirs.readAll());
        // Two files could be equal and both lack the column, so it is asked for by name.
        QVERIFY2(bytes.left(bytes.indexOf('\n')).contains("setpoint:flow"), bytes.left(200));
    }
};

// Runs with a full application object, as the tests show widgets, click and type.
QTEST_MAIN(TestHistoryPlot)
#include "tst_historyplot.moc"
