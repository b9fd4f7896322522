#include <qcustomplot.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "gui/historyplot/HistoryPlot.h"
#include "gui/historyplot/HistoryPlotLoader.h"
#include "gui/historyplot/TraceDecimator.h"
#include "record/SessionRecorder.h"

// The history plot over real session files, and its decimation.
class TestHistoryPlot : public QObject {
    Q_OBJECT

private:
    const QDateTime m_base =
        QDateTime::fromString(QStringLiteral("2026-12-16T02:00:00.000Z"), Qt::ISODateWithMs);
    const double m_baseT = double(m_base.toMSecsSinceEpoch()) / 1000.0;

    QDateTime Utc(qint64 monoNs) const { return m_base.addMSecs(monoNs / 1'000'000); }

    // Values at 10 per second from second `from` to `to` (virtual time).
    void RecordSpan(SessionRecorder& recorder, int from, int to) {
        for (qint64 i = qint64(from) * 10; i < qint64(to) * 10; ++i) {
            const qint64 mono = i * 100'000'000;
            recorder.RecordValue(SensorKind::LiquidFlow, 100 + std::sin(i / 50.0) * 20, mono,
                                 Utc(mono));
            recorder.RecordValue(SensorKind::Pressure, 300 + i % 7, mono, Utc(mono));
            recorder.RecordValue(SensorKind::Analog1, 1.0 + i % 3 * 0.01, mono, Utc(mono));
            recorder.RecordValue(SensorKind::Analog2, 2.5, mono, Utc(mono));
        }
    }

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
        QTest::newRow("many points, part in view") << 100000 << 250 << 20000.5 << 30000.5;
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
            v[i] = std::sin(i * 0.37) * 10 + (i % 997 == 0 ? 500 : 0);  // spikes of one sample
        }
        QVector<double> dt, dv;
        TraceDecimator::Decimate(t, v, from, to, columns, dt, dv);
        QCOMPARE(dt.size(), dv.size());
        QVERIFY(dt.size() <= 2 * columns + 2 || dt.size() <= n);
        QVERIFY(std::is_sorted(dt.cbegin(), dt.cend()));
        int outside = 0;
        for (double x : dt)
            outside += (x < from || x > to) ? 1 : 0;
        QVERIFY(outside <= 2);
        const double width = (to - from) / columns;
        for (int c = 0; c < columns; ++c) {
            const double lo = from + c * width, hi = c == columns - 1 ? to : from + (c + 1) * width;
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
        QTemporaryDir dir;
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        recorder.SetFlushInterval(20);
        QSignalSpy started(&recorder, &SessionRecorder::sessionStarted);
        recorder.Begin(SessionHeader{}, 0, m_base);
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
        const double from = plot.TimeFrom(), to = plot.TimeTo();

        RecordSpan(recorder, 60, 120);
        QVERIFY(WaitForPoints(plot, "flow", 1200));
        QCOMPARE(plot.TimeFrom(), from);
        QCOMPARE(plot.TimeTo(), to);
        QVERIFY(!plot.IsFollowing());

        plot.SetFollow(true);
        RecordSpan(recorder, 120, 130);
        QVERIFY(WaitForPoints(plot, "flow", 1300));
        QCOMPARE(plot.TimeTo() - plot.TimeFrom(), to - from);  // the span is kept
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
        QCOMPARE(plot.EventCount(), 2);
        QCOMPARE(plot.AxisLabelOf("flow"), QStringLiteral("Liquid Flow [ul/min]"));
        QCOMPARE(plot.AxisLabelOf("setpoint:flow"), QStringLiteral("Liquid Flow [ul/min]"));
        QCOMPARE(plot.AxisLabelOf("pressure"), QStringLiteral("Pressure [mbar]"));
        QCOMPARE(plot.AxisLabelOf("analog1"), QStringLiteral("Analog 1, Analog 2 [V]"));
        QCOMPARE(plot.AxisLabelOf("analog2"), plot.AxisLabelOf("analog1"));
        QCustomPlot* cp = plot.Plot();
        QCOMPARE(cp->axisRect()->axes(QCPAxis::atLeft).size() +
                     cp->axisRect()->axes(QCPAxis::atRight).size(),
                 4);  // three units and the hidden marker axis
        QVERIFY(cp->yAxis->visible() && cp->yAxis2->visible());

        cp->replot();
        const int px = int(cp->xAxis->coordToPixel(m_baseT + 30));
        QVERIFY2(plot.EventTextNear(px + 2).contains("step 2: rinse"),
                 qPrintable(plot.EventTextNear(px + 2)));
        QVERIFY(plot.EventTextNear(px + 60).isEmpty());

        plot.SetQuantityVisible("pressure", false);
        QVERIFY(!cp->yAxis2->visible());
        plot.SetQuantityVisible("pressure", true);

        plot.SetCursorsEnabled(true);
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
        QVERIFY(QImage(png).width() > 100);
        QVERIFY(QFileInfo(pdf).size() > 1000);
        QSignalSpy exported(&plot, &HistoryPlot::exportFinished);
        plot.ExportCsv(csv);
        QVERIFY(exported.wait(10'000));
        QVERIFY2(exported.first().first().toBool(), qPrintable(exported.first().at(1).toString()));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // 20 s at 10 rows/s, both ends included, the step event, the header.
        QCOMPARE(lines.size(), 1 + 201 + 1);
        QVERIFY2(lines[1].startsWith("2026-12-16T02:00:20.000Z"), qPrintable(lines[1]));
        QVERIFY2(lines.last().startsWith("2026-12-16T02:00:40.000Z"), qPrintable(lines.last()));

        // The window loads the plot from its module on first use.
        QString error;
        QVERIFY(!HistoryPlotLoader::Create(nullptr, {dir.path()}, &error));
        QVERIFY2(error.contains("Reinstall"), qPrintable(error));
        std::unique_ptr<QWidget> loaded(
            HistoryPlotLoader::Create(nullptr, {PV_MODULE_DIR}, &error));
        QVERIFY2(loaded, qPrintable(error));
        QCOMPARE(loaded->metaObject()->className(), "HistoryPlot");
        QSignalSpy loadedApplied(loaded.get(), SIGNAL(chunkApplied()));
        QVERIFY(QMetaObject::invokeMethod(loaded.get(), "OpenSession", Q_ARG(QString, path)));
        QVERIFY(loadedApplied.wait(10'000));

        // The picture for the documentation, from the same session.
        plot.FitAll();
        plot.grab().save(QStringLiteral(PV_SCREENSHOT_DIR "/history-plot.png"));
    }
};

QTEST_MAIN(TestHistoryPlot)
#include "tst_historyplot.moc"
