// Cost of one strip chart step (two segments and the one-pixel scroll) at the
// Graph page's size and at full-HD size, and that it does not grow with the
// number of steps already taken. The goal is well under 50 us per step.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWindow>

#include <cmath>
#include <memory>

#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TimeChart.h"

namespace {

QSize GraphPageChartSize() {
    return CDialogTemplate(CDialogTemplate::DialogFont()).Map(2, 2, 276, 296).size();
}

std::unique_ptr<CTimeChart> MakeChart(QSize size) {
    auto chart = std::make_unique<CTimeChart>();
    chart->resize(size);
    chart->InitChart();
    return chart;
}

// Values that wander over the whole scale, so segments have all lengths.
void Step(CTimeChart& chart, long i) {
    chart.flowValue = 0.75f + 0.8f * std::sin(float(i) * 0.05f);
    chart.pressureValue = 0.6f + 0.65f * std::cos(float(i) * 0.031f);
    chart.Advance();
}

void BM_AdvanceAt(benchmark::State& state, QSize size) {
    auto chart = MakeChart(size);
    long i = 0;
    for (auto _ : state) {
        Step(*chart, i++);
        benchmark::DoNotOptimize(chart->Image().constBits());
    }
    state.SetLabel(QString("%1x%2").arg(size.width()).arg(size.height()).toStdString());
}

void BM_AdvanceGraphPage(benchmark::State& state) {
    BM_AdvanceAt(state, GraphPageChartSize());
}
void BM_AdvanceFullHd(benchmark::State& state) {
    BM_AdvanceAt(state, QSize(1920, 1080));
}

// Steps already taken before timing: the cost must stay the same.
void BM_AdvanceAfterSteps(benchmark::State& state) {
    auto chart = MakeChart(GraphPageChartSize());
    const long before = long(state.range(0));
    for (long i = 0; i < before; ++i)
        Step(*chart, i);
    long i = before;
    for (auto _ : state)
        Step(*chart, i++);
}

// A step together with the repaint that brings it to the screen.
void BM_AdvanceAndRepaintGraphPage(benchmark::State& state) {
    auto chart = MakeChart(GraphPageChartSize());
    chart->show();
    // Painting only happens once the platform has exposed the window.
    for (int n = 0; n < 1000 && !(chart->windowHandle() && chart->windowHandle()->isExposed()); ++n)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!chart->windowHandle() || !chart->windowHandle()->isExposed()) {
        state.SkipWithError("chart window not exposed");
        return;
    }
    long i = 0;
    for (auto _ : state) {
        Step(*chart, i++);
        chart->repaint();
    }
}

}  // namespace

BENCHMARK(BM_AdvanceGraphPage);
BENCHMARK(BM_AdvanceFullHd);
BENCHMARK(BM_AdvanceAfterSteps)->Arg(0)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_AdvanceAndRepaintGraphPage);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CDialogTemplate::InstallFontSubstitutions();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
