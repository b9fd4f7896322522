#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "flow/FlowCurve.h"

// The measured points, the fitted curve and the residuals of a calibration:
// flow against amplitude above, each point's residual as a bar below, drawn
// with QPainter as the window's chart is.
class CalibrationPlot : public QWidget {
    Q_OBJECT
public:
    explicit CalibrationPlot(QWidget* parent = nullptr);

    void SetPoints(std::vector<FlowPoint> points);
    void SetCurve(std::optional<FlowCurve> curve);  // nullopt: points only

    const std::vector<FlowPoint>& Points() const { return m_points; }
    bool HasCurve() const { return m_curve.has_value(); }

    QSize sizeHint() const override { return {420, 300}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<FlowPoint> m_points;
    std::optional<FlowCurve> m_curve;
};
