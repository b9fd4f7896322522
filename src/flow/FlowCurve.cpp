#include "flow/FlowCurve.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr int kMinDistinctDrives = 3;
constexpr double kBandSigmas = 3.0;
constexpr double kBandFloorShare = 0.02;  // of the largest flow
constexpr double kBandFloor = 1.0;        // µl/min
constexpr int kJsonVersion = 1;

void Tell(QString* why, const QString& text) {
    if (why)
        *why = text;
}

}  // namespace

std::optional<FlowCurve> FlowCurve::Fit(const std::vector<FlowPoint>& points, QString* why) {
    for (const FlowPoint& p : points) {
        if (!std::isfinite(p.drive) || !std::isfinite(p.flow)) {
            Tell(why, QStringLiteral("A point is not a number; measure it again."));
            return std::nullopt;
        }
    }
    // Points at the same drive become one knot with their mean and their weight.
    std::vector<FlowPoint> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FlowPoint& a, const FlowPoint& b) { return a.drive < b.drive; });
    std::vector<double> drives;
    std::vector<double> means;
    std::vector<double> weights;
    for (const FlowPoint& p : sorted) {
        if (!drives.empty() && p.drive == drives.back()) {
            means.back() += (p.flow - means.back()) / (weights.back() + 1);
            weights.back() += 1;
        } else {
            drives.push_back(p.drive);
            means.push_back(p.flow);
            weights.push_back(1);
        }
    }
    if (drives.size() < static_cast<std::size_t>(kMinDistinctDrives)) {
        Tell(why, QStringLiteral("A curve needs at least %1 different drive settings; %2 were "
                                 "measured. Measure more points across the range.")
                      .arg(kMinDistinctDrives)
                      .arg(drives.size()));
        return std::nullopt;
    }

    // Pool adjacent violators: blocks of knots share their weighted mean until
    // the means never fall.
    struct Block {
        double mean;
        double weight;
        std::size_t count;
    };
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        blocks.push_back({means[i], weights[i], 1});
        while (blocks.size() > 1 && blocks[blocks.size() - 2].mean > blocks.back().mean) {
            const Block top = blocks.back();
            blocks.pop_back();
            Block& below = blocks.back();
            const double w = below.weight + top.weight;
            below.mean = (below.mean * below.weight + top.mean * top.weight) / w;
            below.weight = w;
            below.count += top.count;
        }
    }
    std::vector<double> fitted;
    for (const Block& b : blocks)
        fitted.insert(fitted.end(), b.count, b.mean);

    const double span = fitted.back() - fitted.front();
    const double scale = std::max({1.0, std::abs(fitted.front()), std::abs(fitted.back())});
    if (!(span > 1e-6 * scale)) {
        Tell(why, QStringLiteral("The flow does not grow with the drive (it stays at %1 µl/min). "
                                 "Check that the flow sensor is in the channel's line and the "
                                 "channel pumps.")
                      .arg(fitted.back(), 0, 'f', 1));
        return std::nullopt;
    }

    FlowCurve curve;
    curve.points_ = points;
    curve.knotDrive_ = std::move(drives);
    curve.knotFlow_ = std::move(fitted);

    // Monotone cubic slopes (Fritsch and Carlson): the secants' harmonic mean
    // where they agree, zero at a turn or a flat part, so the curve never
    // overshoots its knots and stays non-decreasing.
    const std::size_t n = curve.knotDrive_.size();
    std::vector<double> secant(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i)
        secant[i] = (curve.knotFlow_[i + 1] - curve.knotFlow_[i]) /
                    (curve.knotDrive_[i + 1] - curve.knotDrive_[i]);
    curve.slope_.assign(n, 0.0);
    curve.slope_[0] = secant[0];
    curve.slope_[n - 1] = secant[n - 2];
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double a = secant[i - 1];
        const double b = secant[i];
        if (a <= 0 || b <= 0)
            continue;
        const double h0 = curve.knotDrive_[i] - curve.knotDrive_[i - 1];
        const double h1 = curve.knotDrive_[i + 1] - curve.knotDrive_[i];
        const double w0 = 2 * h1 + h0;
        const double w1 = h1 + 2 * h0;
        curve.slope_[i] = (w0 + w1) / (w0 / a + w1 / b);
    }
    // End slopes: no more than three times their secant keeps the ends monotone.
    for (std::size_t e : {std::size_t{0}, n - 1}) {
        const double s = secant[e == 0 ? 0 : n - 2];
        curve.slope_[e] = s <= 0 ? 0.0 : std::min(curve.slope_[e], 3 * s);
    }
    // Below its onset a pump gives nothing: where the curve leaves a flat
    // floor, the onset lies somewhere inside the first rising segment, and
    // the floor's secant would drag the next knot's slope down and the curve
    // under its points. That knot takes the slope its rising neighbours give
    // (the three-point end formula), kept monotone on both sides.
    std::size_t floorEnd = 0;
    while (floorEnd + 1 < n && curve.knotFlow_[floorEnd + 1] == curve.knotFlow_[0])
        ++floorEnd;
    if (floorEnd >= 1 && floorEnd + 3 < n) {
        const std::size_t k = floorEnd + 1;
        const double h1 = curve.knotDrive_[k + 1] - curve.knotDrive_[k];
        const double h2 = curve.knotDrive_[k + 2] - curve.knotDrive_[k + 1];
        const double d1 = secant[k];
        const double d2 = secant[k + 1];
        const double end = ((2 * h1 + h2) * d1 - h1 * d2) / (h1 + h2);
        if (d1 > 0 && secant[k - 1] > 0)
            curve.slope_[k] = std::clamp(end, 0.0, 3 * std::min(secant[k - 1], d1));
    }

    const std::vector<double> residuals = curve.Residuals();
    double squares = 0;
    for (double r : residuals)
        squares += r * r;
    const double rms = std::sqrt(squares / static_cast<double>(residuals.size()));
    curve.band_ =
        std::max({kBandSigmas * rms, kBandFloorShare * std::abs(curve.MaxFlow()), kBandFloor});
    return curve;
}

std::size_t FlowCurve::Segment(double drive) const {
    const auto it = std::upper_bound(knotDrive_.begin(), knotDrive_.end(), drive);
    const auto index = static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(1, std::distance(knotDrive_.begin(), it)));
    return std::min(index, knotDrive_.size() - 1) - 1;
}

double FlowCurve::Hermite(std::size_t i, double drive) const {
    const double h = knotDrive_[i + 1] - knotDrive_[i];
    const double t = (drive - knotDrive_[i]) / h;
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double q = (2 * t3 - 3 * t2 + 1) * knotFlow_[i] + (t3 - 2 * t2 + t) * h * slope_[i] +
                     (-2 * t3 + 3 * t2) * knotFlow_[i + 1] + (t3 - t2) * h * slope_[i + 1];
    // The slopes keep it between its knots; this only takes off rounding, so a
    // flat part reads exactly flat.
    return std::clamp(q, knotFlow_[i], knotFlow_[i + 1]);
}

double FlowCurve::FlowAt(double drive) const {
    if (std::isnan(drive))
        return MinFlow();
    const double d = std::clamp(drive, MinDrive(), MaxDrive());
    return Hermite(Segment(d), d);
}

double FlowCurve::DriveFor(double flow) const {
    if (std::isnan(flow) || flow <= MinFlow())
        return MinDrive();
    if (flow > MaxFlow())
        return MaxDrive();
    // The first segment that reaches the flow; on a flat part the lowest drive.
    const auto it = std::lower_bound(knotFlow_.begin(), knotFlow_.end(), flow);
    const auto upper = static_cast<std::size_t>(std::distance(knotFlow_.begin(), it));
    const std::size_t i = upper - 1;
    double lo = knotDrive_[i];
    double hi = knotDrive_[i + 1];
    for (int k = 0; k < 60 && hi - lo > 1e-12 * std::max(1.0, hi); ++k) {
        const double mid = (lo + hi) / 2;
        if (Hermite(i, mid) < flow)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

double FlowCurve::MinDrive() const {
    return knotDrive_.front();
}
double FlowCurve::MaxDrive() const {
    return knotDrive_.back();
}
double FlowCurve::MinFlow() const {
    return knotFlow_.front();
}
double FlowCurve::MaxFlow() const {
    return knotFlow_.back();
}
double FlowCurve::Band() const {
    return band_;
}
std::vector<FlowPoint> FlowCurve::Points() const {
    return points_;
}

std::vector<double> FlowCurve::Residuals() const {
    std::vector<double> r;
    r.reserve(points_.size());
    for (const FlowPoint& p : points_)
        r.push_back(p.flow - FlowAt(p.drive));
    return r;
}

double FlowCurve::FrequencyHz() const {
    return frequencyHz_;
}
void FlowCurve::SetFrequencyHz(double hz) {
    frequencyHz_ = std::isfinite(hz) && hz > 0 ? hz : 0;
}

QJsonObject FlowCurve::ToJson() const {
    QJsonArray points;
    for (const FlowPoint& p : points_)
        points.append(
            QJsonObject{{QStringLiteral("drive"), p.drive}, {QStringLiteral("flow"), p.flow}});
    return {{QStringLiteral("version"), kJsonVersion},
            {QStringLiteral("frequencyHz"), frequencyHz_},
            {QStringLiteral("points"), points}};
}

// The curve is fitted again from its points, so a stored curve is never
// anything but a fit of what was measured.
std::optional<FlowCurve> FlowCurve::FromJson(const QJsonObject& json) {
    if (json.value(QStringLiteral("version")).toInt() != kJsonVersion)
        return std::nullopt;
    const QJsonValue points = json.value(QStringLiteral("points"));
    if (!points.isArray())
        return std::nullopt;
    std::vector<FlowPoint> read;
    for (const QJsonValue& v : points.toArray()) {
        const QJsonObject o = v.toObject();
        const QJsonValue drive = o.value(QStringLiteral("drive"));
        const QJsonValue flow = o.value(QStringLiteral("flow"));
        if (!drive.isDouble() || !flow.isDouble())
            return std::nullopt;
        read.push_back({drive.toDouble(), flow.toDouble()});
    }
    auto curve = Fit(read, nullptr);
    if (curve)
        curve->SetFrequencyHz(json.value(QStringLiteral("frequencyHz")).toDouble());
    return curve;
}
