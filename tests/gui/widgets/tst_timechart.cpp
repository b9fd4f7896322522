#include <QtTest>

#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TimeChart.h"

namespace {
constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kRed = qRgb(255, 0, 0);
constexpr QRgb kGrid = qRgb(22, 115, 143);
constexpr QRgb kBackground = qRgb(240, 240, 240);
constexpr QRgb kBorder = qRgb(220, 220, 220);
}  // namespace

// A 300 x 200 chart: picture 302 x 202, plot columns 39..260, rows 19..181, grid every 32 rows.
class TestTimeChart : public QObject {
    Q_OBJECT

private:
    struct Chart {
        QWidget window;
        CTimeChart* chart = new CTimeChart(&window);
        Chart() {
            chart->setGeometry(0, 0, 300, 200);
            chart->InitChart();
        }
        QRgb At(int x, int y) const { return chart->Image().pixel(x, y); }
        int L() const { return chart->PlotLeft(); }
        int T() const { return chart->PlotTop(); }
        int R() const { return chart->PlotRight(); }
        int B() const { return chart->PlotBottom(); }
        void Step(float flow, float pressure) {
            chart->flowValue = flow;
            chart->pressureValue = pressure;
            chart->Advance();
        }
        // Rows of one column in the plot area that hold the colour.
        QList<int> RowsIn(int x, QRgb colour) const {
            QList<int> rows;
            for (int y = T(); y <= B(); ++y) {
                if (At(x, y) == colour)
                    rows << y;
            }
            return rows;
        }
        int Count(QRect r, bool (*match)(QRgb)) const {
            int n = 0;
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x)
                    n += match(At(x, y)) ? 1 : 0;
            }
            return n;
        }
    };

private slots:
    void initTestCase() { CDialogTemplate::InstallFontSubstitutions(); }

    void staticPicture_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<uint>("colour");
        QTest::newRow("fill at the top left") << 0 << 0 << uint(kBackground);
        QTest::newRow("outer border right") << 300 << 100 << uint(kBorder);
        QTest::newRow("outer border bottom") << 100 << 200 << uint(kBorder);
        QTest::newRow("frame left") << 38 << 100 << uint(kGrid);
        QTest::newRow("frame top") << 100 << 18 << uint(kGrid);
        QTest::newRow("frame right") << 261 << 100 << uint(kGrid);
        QTest::newRow("frame bottom, one below the plot") << 100 << 182 << uint(kGrid);
        QTest::newRow("plot bottom row") << 100 << 181 << uint(kBackground);
        QTest::newRow("first grid line") << 39 << 181 - 32 << uint(kGrid);
        QTest::newRow("last grid line") << 260 << 181 - 4 * 32 << uint(kGrid);
        QTest::newRow("no fifth grid line") << 100 << 181 - 5 * 32 << uint(kBackground);
        QTest::newRow("flow axis bottom") << 35 << 181 << uint(kBlack);
        QTest::newRow("flow axis top") << 35 << 19 << uint(kBlack);
        QTest::newRow("flow axis end left out") << 35 << 18 << uint(kBackground);
        QTest::newRow("flow tick outer end") << 30 << 181 - 32 << uint(kBlack);
        QTest::newRow("pressure axis") << 264 << 100 << uint(kRed);
        QTest::newRow("pressure tick") << 270 << 181 - 5 * 32 << uint(kRed);
        QTest::newRow("pressure tick end left out") << 271 << 181 << uint(kBackground);
    }
    void staticPicture() {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(uint, colour);
        Chart c;
        QCOMPARE(c.chart->Image().size(), QSize(302, 202));
        QCOMPARE(c.chart->PlotRect(), QRect(QPoint(39, 19), QPoint(260, 180)));
        QCOMPARE(QColor(c.At(x, y)), QColor(QRgb(colour)));
    }

    void labelsAndTitlesAreDrawn() {
        Chart c;
        auto dark = [](QRgb p) { return qRed(p) < 120 && qGreen(p) < 120 && qBlue(p) < 120; };
        auto red = [](QRgb p) { return qRed(p) > 180 && qGreen(p) < 120 && qBlue(p) < 120; };
        // Each label: right of the tick for pressure, left of it for flow, 7 rows up.
        for (int i = 0; i <= 5; ++i) {
            const int y = c.B() - i * 32;
            QVERIFY2(c.Count(QRect(c.L() - 30, y - 7, 20, 12), dark) > 5,
                     qPrintable(QString::number(i)));
            QVERIFY2(c.Count(QRect(c.R() + 12, y - 7, 20, 12), red) > 5,
                     qPrintable(QString::number(i)));
        }
        const int mid = (c.T() + c.B()) / 2;
        QVERIFY(c.Count(QRect(0, mid - 40, 12, 80), dark) > 20);
        QVERIFY(c.Count(QRect(c.R() + 25, mid - 40, 12, 80), red) > 20);
        // Traces never reach outside the plot area: the labels stay untouched by steps.
        const QImage before = c.chart->Image();
        for (int i = 0; i < 50; ++i)
            c.Step(i % 2 ? 100.0f : -100.0f, i % 2 ? -100.0f : 100.0f);
        QCOMPARE(c.chart->Image().copy(0, 0, c.L() - 1, 202), before.copy(0, 0, c.L() - 1, 202));
        QCOMPARE(c.chart->Image().copy(c.R() + 1, 0, 41, 202), before.copy(c.R() + 1, 0, 41, 202));
    }

    void firstStepStartsAtTheBottom() {
        Chart c;
        const int H = c.B() - c.T();
        c.Step(0.75f, 0.0f);  // flow half way up
        const int top = int(float(c.B()) - 0.75f / 1.5f * float(H));
        // Pressure at 0 paints its start pixel over flow's.
        QCOMPARE(c.RowsIn(c.R() - 3, kRed), QList<int>{c.B()});
        QList<int> flow = c.RowsIn(c.R() - 3, kBlack) + c.RowsIn(c.R() - 2, kBlack);
        std::sort(flow.begin(), flow.end());
        QList<int> expected;
        for (int y = top + 1; y < c.B(); ++y)
            expected << y;
        QCOMPARE(flow, expected);  // the end point itself is left out
        QCOMPARE(c.At(c.R() - 2, top), kBackground);
    }

    void valuesAreClamped_data() {
        QTest::addColumn<float>("flow");
        QTest::addColumn<float>("pressure");
        QTest::addColumn<bool>("flowOnTop");
        QTest::addColumn<bool>("pressureOnTop");
        QTest::newRow("negative flow, pressure above full scale") << -1.0f << 5.0f << false << true;
        QTest::newRow("flow above full scale, negative pressure") << 1.6f << -0.1f << true << false;
        QTest::newRow("NaN counts as zero") << float(qQNaN()) << 1.2f << false << true;
    }
    void valuesAreClamped() {
        QFETCH(float, flow);
        QFETCH(float, pressure);
        QFETCH(bool, flowOnTop);
        QFETCH(bool, pressureOnTop);
        Chart c;
        for (int i = 0; i < 5; ++i)
            c.Step(flow, pressure);
        // Flat segments from step 3 on: one pixel each, in column right - 3 when drawn.
        for (int x = c.R() - 5; x <= c.R() - 3; ++x) {
            QCOMPARE(c.RowsIn(x, kBlack), QList<int>{flowOnTop ? c.T() : c.B()});
            QCOMPARE(c.RowsIn(x, kRed), QList<int>{pressureOnTop ? c.T() : c.B()});
        }
    }

    void segmentsMoveOneColumnPerStep() {
        Chart c;
        c.Step(1.5f, 0);  // up from the bottom, the top row left out
        QCOMPARE(c.RowsIn(c.R() - 2, kBlack).contains(c.T()), false);
        for (int k = 2; k < 40; ++k) {
            c.Step(k == 2 ? 1.5f : 0.0f, 0);
            // The top-row pixel drawn at step 2 is the leftmost one in that row.
            int leftmost = -1;
            for (int x = c.L(); x < c.R(); ++x) {
                if (c.At(x, c.T()) == kBlack) {
                    leftmost = x;
                    break;
                }
            }
            QCOMPARE(leftmost, c.R() - 3 - (k - 2));
        }
        // Scrolled-in columns keep the grid from the rightmost column.
        QCOMPARE(c.At(c.R() - 1, c.B() - 32), kGrid);
        QCOMPARE(c.At(c.R() - 2, c.B() - 32), kGrid);
        QCOMPARE(c.At(c.R() - 2, c.B() - 16), kBackground);
        QCOMPARE(c.At(c.L(), c.B() - 16), kBackground);
    }

    void screenShowsTheLastStepAlsoAfterHiding() {
        Chart c;
        c.window.resize(300, 200);
        c.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c.window));
        // Until the first step: a plain frame, none of the chart's colours.
        QImage screen = c.chart->grab().toImage();
        QCOMPARE(screen.pixel(0, 0), kBlack);
        QCOMPARE(screen.pixel(299, 199), kBlack);
        QVERIFY(screen.pixel(150, 100) != kBackground);

        c.chart->hide();
        for (int i = 0; i < 100; ++i)
            c.Step(i < 50 ? 1.0f : 0.3f, 0.6f);
        const QImage picture = c.chart->Image();
        c.chart->show();
        screen = c.chart->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The picture reaches the screen moved up and left by one pixel.
        QCOMPARE(screen, picture.copy(1, 1, 300, 200));
        // Both levels of the hidden steps are there, 50 columns each.
        QCOMPARE(c.RowsIn(c.R() - 60, kBlack), QList<int>{int(c.B() - 1.0f / 1.5f * 162)});
        QCOMPARE(c.RowsIn(c.R() - 10, kBlack), QList<int>{int(c.B() - 0.3f / 1.5f * 162)});
    }

    void aStepRepaintsThePlotAreaAlone() {
        // Paint events of the chart and of the window behind it.
        struct PaintLog : QObject {
            QList<QRegion> chart;
            int window = 0;
            QObject* chartObject = nullptr;
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Paint) {
                    if (watched == chartObject)
                        chart << static_cast<QPaintEvent*>(event)->region();
                    else
                        ++window;
                }
                return false;
            }
        } log;
        Chart c;
        c.window.resize(300, 200);
        c.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c.window));
        log.chartObject = c.chart;
        c.chart->installEventFilter(&log);
        c.window.installEventFilter(&log);

        c.Step(0.5f, 0.5f);  // the first step replaces the bare frame: everything
        QTRY_COMPARE(log.chart.size(), 1);
        QCOMPARE(log.chart[0], QRegion(c.chart->rect()));

        log.chart.clear();
        log.window = 0;
        c.Step(1.0f, 0.2f);
        QTRY_COMPARE(log.chart.size(), 1);
        // The plot area as it reaches the screen, one pixel up and left.
        QCOMPARE(log.chart[0], QRegion(QRect(QPoint(c.L() - 1, c.T() - 1), QPoint(c.R() - 2, c.B() - 1))));
        QCOMPARE(log.window, 0);  // the picture covers the window behind it
        const QImage screen = c.chart->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(screen, c.chart->Image().copy(1, 1, 300, 200));
    }

    // The rotated axis titles are drawn whole: their ink keeps clear of the
    // picture's visible edges and of the axis labels beside them.
    void axisTitlesAreWhole() {
        Chart c;
        c.Step(0, 0);
        const QImage picture = c.chart->Image();
        // Visible columns of the picture: 1 .. width - 2 (it reaches one pixel
        // beyond the chart on every side); the last of them is the frame.
        const int firstVisible = 1;
        const int lastVisible = picture.width() - 2;
        // Text is smoothed: any pixel that is neither background nor frame is ink.
        auto inkColumns = [&](int from, int to) {
            QList<int> columns;
            for (int x = from; x <= to; ++x) {
                for (int y = c.T(); y <= c.B(); ++y) {
                    if (picture.pixel(x, y) != kBackground && picture.pixel(x, y) != kBorder) {
                        columns << x;
                        break;
                    }
                }
            }
            return columns;
        };
        // Left of the ticks: the title, a gap, then the labels.
        const QList<int> left = inkColumns(0, c.L() - 11);
        QVERIFY(!left.isEmpty());
        QVERIFY2(left.first() > firstVisible, qPrintable(QString::number(left.first())));
        int gap = -1;
        for (int i = 1; i < left.size(); ++i) {
            if (left[i] > left[i - 1] + 1) {
                gap = i;
                break;
            }
        }
        QVERIFY2(gap > 0, "the flow title runs into the labels");
        QVERIFY(left[gap - 1] - left.first() >= 6);  // a title's height of ink

        const QList<int> right = inkColumns(c.R() + 11, lastVisible);
        QVERIFY(!right.isEmpty());
        QVERIFY2(right.last() < lastVisible, qPrintable(QString::number(right.last())));
        bool separated = false;
        for (int i = 1; i < right.size(); ++i)
            separated = separated || right[i] > right[i - 1] + 1;
        QVERIFY2(separated, "the pressure title runs into the labels");
    }
};

QTEST_MAIN(TestTimeChart)
#include "tst_timechart.moc"
