#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

struct FlowPoint {
    double drive = 0;  // amplitude in V
    double flow = 0;   // µl/min
};

// A channel's flow against its drive amplitude at one frequency, as measured:
// a monotone (non-decreasing) curve through the points, so that each flow has
// one drive.
class FlowCurve {
public:
    // Fits a monotone curve through measured points (isotonic regression, then
    // monotone cubic interpolation); nullopt with *why set when the points
    // cannot make a curve (fewer than 3 distinct drives, flat, not numbers).
    static std::optional<FlowCurve> Fit(const std::vector<FlowPoint>& points, QString* why);

    double FlowAt(double drive) const;   // µl/min at an amplitude (clamped to the fitted range)
    double DriveFor(double flow) const;  // amplitude for a flow, clamped to the range
    double MinDrive() const;
    double MaxDrive() const;
    double MinFlow() const;
    double MaxFlow() const;
    double Band() const;                    // residual band, µl/min
    std::vector<FlowPoint> Points() const;  // the measured points
    std::vector<double> Residuals() const;  // measured minus curve, one per point
    double FrequencyHz() const;             // the drive frequency of the curve
    void SetFrequencyHz(double hz);

    QJsonObject ToJson() const;
    static std::optional<FlowCurve> FromJson(const QJsonObject& json);

private:
    FlowCurve() = default;
    // The segment whose drives hold x, 0..knots-2.
    std::size_t Segment(double drive) const;
    double Hermite(std::size_t segment, double drive) const;

    std::vector<FlowPoint> points_;
    std::vector<double> knotDrive_;  // distinct drives, rising
    std::vector<double> knotFlow_;   // fitted flows, non-decreasing
    std::vector<double> slope_;      // at the knots, monotone-preserving
    double band_ = 0;
    double frequencyHz_ = 0;
};
