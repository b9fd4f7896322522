// The curve from drive to flow, fitted on known data.
#include <QJsonArray>
#include <QtTest>
#include <cmath>
#include <functional>

#include "flow/FlowCurve.h"

using Points = std::vector<FlowPoint>;
// The _data tables carry whole point lists through QVariant, so the type is declared as a
// metatype. The macro stands at global scope, ahead of the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(Points)

namespace {

// A pump that saturates: µl/min at an amplitude.
double Saturating(double drive) {
    // Dividing by tanh(1.5) pins the top: 0 at drive 20, about 573 at 40 and exactly 4000 at 250.
    // Below 20 the value turns negative, so callers that go lower must cut it off.
    return 4000.0 * std::tanh(1.5 * (drive - 20.0) / 230.0) / std::tanh(1.5);
}
double Linear(double drive) {
    // Gives 110 at drive 50 and 510 at 250, the end values the clamping and band tests rest on.
    return 2.0 * drive + 10.0;
}

// The noise function gets the index of the sample, not its drive, and returns an absolute flow to
// add. Left out, it is an empty std::function, which tests false and adds nothing.
Points Sample(const std::function<double(double)>& truth, double from, double to, double step,
              const std::function<double(int)>& noise = {}) {
    Points points;
    int i = 0;
    // The 1e-9 keeps the last point when adding up the steps overshoots the end by a rounding
    // error: 40 to 250 by 30 has to give eight points, 250 included.
    for (double d = from; d <= to + 1e-9; d += step, ++i)
        points.push_back({d, truth(d) + (noise ? noise(i) : 0.0)});
    return points;
}

}  // namespace

class TestFlowCurve : public QObject {
    Q_OBJECT

private slots:
    // Data that makes a curve: it is non-decreasing everywhere, goes through
    // (or near) the truth between the points, and inverts.
    void fitsKnownData_data() {
        QTest::addColumn<Points>("points");
        QTest::addColumn<int>("truth");         // 0 none, 1 linear, 2 saturating
        QTest::addColumn<double>("tolerance");  // of the truth, relative, between the points
        // Exact points on a line must come back as that line, so only rounding is allowed for.
        QTest::newRow("linear") << Sample(Linear, 50, 250, 50) << 1 << 1e-9;
        QTest::newRow("saturating") << Sample(Saturating, 40, 250, 30) << 2 << 0.02;
        // Alternating ±2 % noise makes neighbours fall; the fit must not.
        QTest::newRow("noisy saturating") << Sample(Saturating, 40, 250, 15, [](int i) {
            // The 40 + 15 * i repeats the start and step given to Sample, so the noise is a share
            // of the truth at the same drive. Near the top it beats the slope: about 3993 at drive
            // 235, then 3920 at 250.
            return (i % 2 ? 0.02 : -0.02) * Saturating(40 + 15 * i);
        }) << 2 << 0.05;
        // From 150 on, many drives give 2000. Truth 0 skips the comparison with a formula and
        // leaves the shape, inverse and residual checks.
        QTest::newRow("saturated flat top")
            << Points{{50, 500}, {100, 1500}, {150, 2000}, {200, 2000}, {250, 2000}} << 0 << 0.0;
        // No non-decreasing curve passes through both 300 and the 250 after it, so this row has no
        // truth to compare with.
        QTest::newRow("falls in the middle")
            << Points{{50, 100}, {100, 300}, {150, 250}, {200, 400}} << 0 << 0.0;
        // The pairs average to 210 at drive 100 and 410 at 200, which is exactly the linear truth,
        // as is 310 at 150. The order also shows that the caller need not sort.
        QTest::newRow("repeated drives, unsorted")
            << Points{{200, 420}, {100, 220}, {200, 400}, {150, 310}, {100, 200}} << 1 << 0.03;
    }
    // Checks one fit in three ways: its range against the input, its shape and inverse on a fine
    // grid, and its residuals point by point.
    void fitsKnownData() {
        QFETCH(Points, points);
        QFETCH(int, truth);
        QFETCH(double, tolerance);
        QString why;
        const auto curve = FlowCurve::Fit(points, &why);
        QVERIFY2(curve, qPrintable(why));
        // Repeated drives are merged neither in the points nor in the residuals; both keep the
        // input's count.
        QCOMPARE(curve->Points().size(), points.size());
        QCOMPARE(curve->Residuals().size(), points.size());
        // The range is searched for, since a row may be unsorted and its first point need not be
        // the lowest.
        double lowDrive = points.front().drive, highDrive = lowDrive;
        for (const FlowPoint& p : points) {
            lowDrive = std::min(lowDrive, p.drive);
            highDrive = std::max(highDrive, p.drive);
        }
        QCOMPARE(curve->MinDrive(), lowDrive);
        QCOMPARE(curve->MaxDrive(), highDrive);
        QCOMPARE(curve->FlowAt(curve->MinDrive()), curve->MinFlow());
        QCOMPARE(curve->FlowAt(curve->MaxDrive()), curve->MaxFlow());

        // Minus infinity lets the first grid value pass whatever it is.
        double last = -std::numeric_limits<double>::infinity();
        for (double d = lowDrive; d <= highDrive; d += (highDrive - lowDrive) / 500) {
            const double q = curve->FlowAt(d);
            QVERIFY2(q >= last - 1e-9, qPrintable(QStringLiteral("falls at %1").arg(d)));
            last = q;
            if (truth != 0) {
                const double t = truth == 1 ? Linear(d) : Saturating(d);
                // The tolerance is relative; the added 1e-9 leaves room for rounding.
                QVERIFY2(std::abs(q - t) <= tolerance * t + 1e-9,
                         qPrintable(QStringLiteral("at %1: %2, truth %3").arg(d).arg(q).arg(t)));
            }
            // Each flow has one drive: the lowest that gives it.
            const double back = curve->DriveFor(q);
            // The slack grows with the flow but never drops below 1e-6, so a flow near zero is not
            // held to an impossible precision.
            QVERIFY2(std::abs(curve->FlowAt(back) - q) < 1e-6 * std::max(1.0, q),
                     qPrintable(QStringLiteral("at %1").arg(d)));
            // On a flat part a lower drive is right and a higher one is not, hence the one-sided
            // check. Seventeen digits print a double exactly, so a failure can be replayed.
            QVERIFY2(back <= d + 1e-6, qPrintable(QStringLiteral("%1 -> %2 -> %3")
                                                      .arg(d, 0, 'g', 17)
                                                      .arg(q, 0, 'g', 17)
                                                      .arg(back, 0, 'g', 17)));
        }
        // The residuals are what the curve leaves of each point.
        const auto residuals = curve->Residuals();
        // The residual is measured minus fitted, in the order the points were passed in, even for
        // the unsorted row.
        for (std::size_t i = 0; i < points.size(); ++i)
            QCOMPARE(residuals[i], points[i].flow - curve->FlowAt(points[i].drive));
    }

    // A pump that gives nothing below its onset: the flat floor does not bend
    // the rising part, whose segments stay close to the truth.
    void floorDoesNotBendTheRisingPart() {
        // Without the cut, Saturating would go negative below 20; at 20 itself both branches give
        // 0, so the truth has no jump.
        auto truth = [](double d) { return d < 20 ? 0.0 : Saturating(d); };
        Points points;
        // Two points lie on the floor and the next is at 27, past the onset. Between 10 and 27 the
        // curve cannot know where the rise begins, so the comparison below starts at 27.
        for (double d : {1.0, 10.0, 27.0, 49.0, 75.0, 104.0, 136.0, 172.0, 210.0, 250.0})
            points.push_back({d, truth(d)});
        const auto curve = FlowCurve::Fit(points, nullptr);
        QVERIFY(curve);
        // Drive 5 lies between two points of zero flow. QCOMPARE's fuzzy match has no slack around
        // zero, so the floor must be exactly 0.
        QCOMPARE(curve->FlowAt(5), 0.0);
        for (double d = 27; d <= 250; d += 1) {
            const double t = truth(d);
            QVERIFY2(
                std::abs(curve->FlowAt(d) - t) <= 0.03 * t,
                qPrintable(
                    QStringLiteral("at %1: %2, truth %3").arg(d).arg(curve->FlowAt(d)).arg(t)));
        }
        double last = 0;
        // Quarter steps are exact in binary, and the comparison has no slack: even a fall by
        // rounding fails.
        for (double d = 1; d <= 250; d += 0.25) {
            QVERIFY(curve->FlowAt(d) >= last);
            last = curve->FlowAt(d);
        }
    }

    // Where the flow rises strictly, the drive for the flow at a drive is that drive.
    void driveForInvertsFlowAt_data() {
        // Both rows rise strictly. A flat part would not do here, because DriveFor would return a
        // drive below the one asked about.
        QTest::addColumn<Points>("points");
        QTest::newRow("linear") << Sample(Linear, 50, 250, 50);
        QTest::newRow("saturating") << Sample(Saturating, 40, 250, 30);
    }
    void driveForInvertsFlowAt() {
        QFETCH(Points, points);
        const auto curve = FlowCurve::Fit(points, nullptr);
        QVERIFY(curve);
        for (double d = curve->MinDrive(); d <= curve->MaxDrive(); d += 0.7)
            QVERIFY2(std::abs(curve->DriveFor(curve->FlowAt(d)) - d) < 1e-6,
                     qPrintable(QString::number(d)));
    }

    void clampsToTheRange() {
        // The fitted range is 50 to 250 in drive and 110 to 510 in flow; whatever lies outside
        // lands on the nearer end.
        const auto curve = FlowCurve::Fit(Sample(Linear, 50, 250, 50), nullptr);
        QVERIFY(curve);
        QCOMPARE(curve->FlowAt(0), Linear(50));
        QCOMPARE(curve->FlowAt(1000), Linear(250));
        // NaN compares false with everything, so a plain clamp would let it through; here it must
        // land on the low end, as it must for DriveFor below.
        QCOMPARE(curve->FlowAt(std::nan("")), Linear(50));
        QCOMPARE(curve->DriveFor(-5), 50.0);
        QCOMPARE(curve->DriveFor(1e9), 250.0);
        QCOMPARE(curve->DriveFor(std::nan("")), 50.0);
    }

    // Points that make no curve, with the reason said.
    void refusesWhatMakesNoCurve_data() {
        QTest::addColumn<Points>("points");
        QTest::addColumn<QString>("reason");
        QTest::newRow("none") << Points{} << "at least 3";
        // Three points but only two different drives: the minimum of three counts drives, not
        // readings.
        QTest::newRow("two drives") << Points{{100, 200}, {200, 400}, {200, 410}} << "at least 3";
        QTest::newRow("one drive repeated")
            << Points{{100, 200}, {100, 210}, {100, 190}, {100, 205}} << "at least 3";
        QTest::newRow("flat") << Points{{50, 300}, {100, 300}, {150, 300}} << "does not grow";
        QTest::newRow("only falls") << Points{{50, 300}, {100, 200}, {150, 100}} << "does not grow";
        QTest::newRow("not a number")
            << Points{{50, 100}, {100, std::nan("")}, {150, 300}} << "not a number";
        // An infinite value is refused with the same reason as NaN.
        QTest::newRow("infinite drive")
            << Points{{50, 100}, {HUGE_VAL, 200}, {150, 300}} << "not a number";
    }
    void refusesWhatMakesNoCurve() {
        QFETCH(Points, points);
        QFETCH(QString, reason);
        QString why;
        QVERIFY(!FlowCurve::Fit(points, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
        // The reason is optional: a null pointer must give the same refusal.
        QVERIFY(!FlowCurve::Fit(points, nullptr));
    }

    // The band: three times the residuals' RMS, never below its floor.
    void bandFollowsTheResiduals() {
        const auto clean = FlowCurve::Fit(Sample(Linear, 50, 250, 50), nullptr);
        QVERIFY(clean);
        // The residuals are practically zero, so the floor decides: the larger of 1 and 2 % of the
        // top flow, here 0.02 * 510 = 10.2.
        QCOMPARE(clean->Band(), std::max(1.0, 0.02 * Linear(250)));
        // Two readings at each drive, ±100 µl/min apart from their mean.
        Points noisy;
        // The mean at each drive lies on the line, so every residual is 100 in size, their RMS is
        // 100 and the band 300, well above the floor of 10.2.
        for (double d = 50; d <= 250; d += 50) {
            noisy.push_back({d, Linear(d) + 100});
            noisy.push_back({d, Linear(d) - 100});
        }
        const auto curve = FlowCurve::Fit(noisy, nullptr);
        QVERIFY(curve);
        QVERIFY(std::abs(curve->Band() - 300.0) < 1e-6);
    }

    void jsonRoundTrip() {
        auto curve = FlowCurve::Fit(Sample(Saturating, 40, 250, 30), nullptr);
        QVERIFY(curve);
        curve->SetFrequencyHz(300);
        const auto back = FlowCurve::FromJson(curve->ToJson());
        QVERIFY(back);
        QCOMPARE(back->FrequencyHz(), 300.0);
        QCOMPARE(back->Points().size(), curve->Points().size());
        // Steps of 5 visit the measured drives as well as the stretches between them, so the whole
        // shape must survive, not just the points.
        for (double d = 40; d <= 250; d += 5)
            QCOMPARE(back->FlowAt(d), curve->FlowAt(d));
        QCOMPARE(back->Band(), curve->Band());
    }

    void fromJsonRefusesDamagedObjects_data() {
        QTest::addColumn<QJsonObject>("json");
        // These three points would make a curve, so each row built on them is refused for its one
        // defect alone.
        const QJsonArray good{QJsonObject{{"drive", 50}, {"flow", 100}},
                              QJsonObject{{"drive", 100}, {"flow", 200}},
                              QJsonObject{{"drive", 150}, {"flow", 300}}};
        QTest::newRow("empty") << QJsonObject{};
        QTest::newRow("other version")
            << QJsonObject{{"version", 2}, {"frequencyHz", 100}, {"points", good}};
        QTest::newRow("points not a list")
            << QJsonObject{{"version", 1}, {"points", QStringLiteral("many")}};
        // The text "300" must not be converted to a number.
        QTest::newRow("flow as text") << QJsonObject{
            {"version", 1},
            {"points", QJsonArray{good[0], good[1], QJsonObject{{"drive", 150}, {"flow", "300"}}}}};
        QTest::newRow("two points")
            << QJsonObject{{"version", 1}, {"points", QJsonArray{good[0], good[1]}}};
    }
    void fromJsonRefusesDamagedObjects() {
        QFETCH(QJsonObject, json);
        QVERIFY(!FlowCurve::FromJson(json));
    }

    void frequencyIsPositiveOrNone() {
        auto curve = FlowCurve::Fit(Sample(Linear, 50, 250, 50), nullptr);
        QVERIFY(curve);
        QCOMPARE(curve->FrequencyHz(), 0.0);
        curve->SetFrequencyHz(120);
        QCOMPARE(curve->FrequencyHz(), 120.0);
        // A value that is not positive clears the frequency to 0, which stands for none, instead
        // of keeping the earlier 120.
        curve->SetFrequencyHz(-3);
        QCOMPARE(curve->FrequencyHz(), 0.0);
    }
};

// No widgets are involved, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestFlowCurve)
#include "tst_flow_curve.moc"
