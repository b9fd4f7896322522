// Replot of the history plot with 1.5 million points per trace in view, at
// the window's usual size and at full HD (goal: under 50 ms), with one and
// with four traces: the per-column decimation and QCustomPlot's drawing.
// Also the session browser listing a folder of many sessions, each of
// 10 minutes at 10 values/s of four quantities (goal: under 1 s for 500).
#include <benchmark/benchmark.h>

#include <qcustomplot.h>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>

#include "gui/historyplot/HistoryPlot.h"
#include "gui/historyplot/SessionBrowser.h"
#include "gui/historyplot/TraceDecimator.h"
#include "record/SessionRecorder.h"

namespace {

constexpr int kPoints = 1'500'000;
const char* const kKeys[] = {"flow", "pressure", "analog1", "gasFlow"};
const char* const kUnits[] = {"ul/min", "mbar", "V", "sccm"};

void Fill(HistoryPlot& plot, int traces) {
    QVector<double> t(kPoints), v(kPoints);
    for (int k = 0; k < traces; ++k) {
        for (int i = 0; i < kPoints; ++i) {
            t[i] = 1.797e9 + i * 0.1;  // 10 values/s: about 42 hours
            v[i] = std::sin(i * 0.001 * (k + 1)) * 50 + (i % 9973 == 0 ? 80 : 0) + k * 10;
        }
        plot.AppendSamples(QString::fromLatin1(kKeys[k]), QString::fromLatin1(kUnits[k]), t, v);
    }
    plot.FitAll();
}

// Decimation and immediate replot of everything in view, once per iteration;
// the view moves a little each time, so nothing is cached.
void BM_Replot(benchmark::State& state) {
    const int traces = int(state.range(0));
    const QSize size(int(state.range(1)), int(state.range(2)));
    HistoryPlot plot;
    plot.resize(size);
    plot.show();
    Fill(plot, traces);
    const double from = plot.TimeFrom(), to = plot.TimeTo();
    int i = 0;
    for (auto _ : state) {
        const double shift = (i++ % 2) * 0.5;
        plot.Plot()->xAxis->setRange(from + shift, to + shift);  // decimates all traces
        plot.Plot()->replot(QCustomPlot::rpImmediateRefresh);
    }
    state.SetLabel(QStringLiteral("%1 x %2 points, %3x%4")
                       .arg(traces)
                       .arg(kPoints)
                       .arg(size.width())
                       .arg(size.height())
                       .toStdString());
}
BENCHMARK(BM_Replot)
    ->Args({1, 900, 500})
    ->Args({4, 900, 500})
    ->Args({4, 1920, 1080})
    ->Unit(benchmark::kMillisecond);

// The decimation alone, for one trace in full view at 1800 columns.
void BM_DecimateOnly(benchmark::State& state) {
    QVector<double> t(kPoints), v(kPoints), ot, ov;
    for (int i = 0; i < kPoints; ++i) {
        t[i] = i * 0.1;
        v[i] = std::sin(i * 0.001);
    }
    for (auto _ : state) {
        TraceDecimator::Decimate(t, v, 0.0, kPoints * 0.1, 1800, ot, ov);
        benchmark::DoNotOptimize(ot.data());
    }
}
BENCHMARK(BM_DecimateOnly)->Unit(benchmark::kMillisecond);

// One session recorded, then copied under the names of many.
void BM_ListSessions(benchmark::State& state) {
    QTemporaryDir dir;
    const QDateTime start = QDateTime::currentDateTimeUtc();
    QString recorded;
    {
        SessionRecorder recorder;
        recorder.SetFolder(dir.path());
        QEventLoop wait;
        QObject::connect(&recorder, &SessionRecorder::sessionFinished, &wait,
                         [&](const QString& path) {
                             recorded = path;
                             wait.quit();
                         });
        SessionHeader header;
        header.protocolName = QStringLiteral("rinse");
        recorder.Begin(header, 0, start);
        for (qint64 i = 0; i < 6000; ++i) {
            const qint64 mono = i * 100'000'000;
            const QDateTime utc = start.addMSecs(i * 100);
            for (SensorKind kind : {SensorKind::LiquidFlow, SensorKind::Pressure,
                                    SensorKind::Analog1, SensorKind::GasFlow})
                recorder.RecordValue(kind, double(i % 100), mono, utc);
        }
        recorder.End();
        QTimer::singleShot(60'000, &wait, &QEventLoop::quit);
        wait.exec();
        if (recorded.isEmpty()) {
            state.SkipWithError("the session was not written");
            return;
        }
    }
    for (int i = 1; i < state.range(0); ++i) {
        QFile::copy(recorded, dir.filePath(QStringLiteral("session-20261201T%1Z%2")
                                               .arg(i, 6, 10, QLatin1Char('0'))
                                               .arg(QLatin1String(".pvsession"))));
    }
    SessionBrowser browser;
    for (auto _ : state) {
        browser.SetFolder(dir.path());
        if (browser.RowCount() != state.range(0))
            state.SkipWithError("not every session was listed");
    }
    state.SetLabel(QStringLiteral("%1 sessions of %2 kB")
                       .arg(state.range(0))
                       .arg(QFileInfo(recorded).size() / 1024)
                       .toStdString());
}
BENCHMARK(BM_ListSessions)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
