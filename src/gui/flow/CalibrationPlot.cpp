/*
 * Paints a calibration as two panels that share one amplitude axis. The setters store their data
 * and ask for a repaint, and paintEvent works out every scale afresh from what is stored. Painting
 * goes in stages: frames and captions first, then the points and curve, then the residuals. It
 * ends early when there are no points, or after the points when there is no curve.
 */
#include "gui/flow/CalibrationPlot.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

CalibrationPlot::CalibrationPlot(QWidget* parent) : QWidget(parent) {
    setMinimumSize(300, 220);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

void CalibrationPlot::SetPoints(std::vector<FlowPoint> points) {
    m_points = std::move(points);
    update();
}

void CalibrationPlot::SetCurve(std::optional<FlowCurve> curve) {
    m_curve = std::move(curve);
    update();
}

void CalibrationPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int left = 56;
    const int right = width() - 12;
    // The residual panel takes a quarter of the height, at least 40 pixels. At a height of 300 it
    // gets 75, and the upper panel 300 - 75 - 50 = 175; the 50 leaves room for the gap and the
    // captions.
    const int residualHeight = std::max(40, height() / 4);
    const QRect top(left, 10, right - left, height() - residualHeight - 50);
    const QRect bottom(left, top.bottom() + 24, right - left, residualHeight);
    p.setPen(palette().color(QPalette::Text));
    p.drawRect(top);
    p.drawRect(bottom);
    p.drawText(QRect(0, top.top(), left - 4, 14), Qt::AlignRight, QStringLiteral("µl/min"));
    p.drawText(QRect(0, bottom.top(), left - 4, 14), Qt::AlignRight, QStringLiteral("resid."));
    p.drawText(QRect(left, height() - 14, right - left, 14), Qt::AlignCenter,
               QStringLiteral("amplitude [V]"));
    // The return also protects front() below, which needs at least one point.
    if (m_points.empty()) {
        p.drawText(top, Qt::AlignCenter, QStringLiteral("No points measured yet"));
        return;
    }
    double x0 = m_points.front().drive, x1 = x0, yMax = 0;
    for (const FlowPoint& pt : m_points) {
        x0 = std::min(x0, pt.drive);
        x1 = std::max(x1, pt.drive);
        yMax = std::max(yMax, pt.flow);
    }
    // With a single amplitude the range would be zero and X would divide by it; a width of 1 V
    // avoids that.
    if (x1 <= x0)
        x1 = x0 + 1;
    // A tenth of headroom above the highest point: 200 gives a scale up to 220. When no flow is
    // above zero the scale ends at 1, so Y never divides by zero.
    yMax = yMax > 0 ? yMax * 1.1 : 1;
    auto X = [&](double d) { return top.left() + (d - x0) / (x1 - x0) * top.width(); };
    // Pixel rows grow downwards, so flow is subtracted from the bottom edge. The clamp keeps a
    // curve that swings outside the scale on the panel's edge.
    auto Y = [&](double f) { return top.bottom() - std::clamp(f / yMax, 0.0, 1.0) * top.height(); };
    p.drawText(QRect(0, top.bottom() - 14, left - 4, 14), Qt::AlignRight, QStringLiteral("0"));
    p.drawText(QRect(0, top.top() + 14, left - 4, 14), Qt::AlignRight,
               QString::number(yMax, 'f', 0));
    p.drawText(QRect(left - 20, bottom.bottom() + 2, 40, 12), Qt::AlignCenter,
               QString::number(x0, 'f', 0));
    p.drawText(QRect(right - 20, bottom.bottom() + 2, 40, 12), Qt::AlignCenter,
               QString::number(x1, 'f', 0));

    if (m_curve) {
        QPainterPath path;
        const int steps = std::max(2, top.width());
        // About one sample per pixel column, over the curve's own drive range; the last step lands
        // exactly on MaxDrive.
        for (int i = 0; i <= steps; ++i) {
            const double d =
                m_curve->MinDrive() + (m_curve->MaxDrive() - m_curve->MinDrive()) * i / steps;
            const QPointF at(X(d), Y(m_curve->FlowAt(d)));
            i == 0 ? path.moveTo(at) : path.lineTo(at);
        }
        p.setPen(QPen(QColor(0, 90, 200), 1.5));
        p.drawPath(path);
    }
    p.setPen(Qt::black);
    p.setBrush(QColor(220, 40, 40));
    for (const FlowPoint& pt : m_points)
        p.drawEllipse(QPointF(X(pt.drive), Y(pt.flow)), 3.5, 3.5);

    if (!m_curve)
        return;
    // Residuals on their own scale, the band as a shaded strip around zero.
    const std::vector<double> residuals = m_curve->Residuals();
    const std::vector<FlowPoint> measured = m_curve->Points();
    // Starting from the band makes sure the strip fits even when each residual is smaller. Band 5
    // with a largest residual of -8 gives 8 * 1.2 = 9.6.
    double rMax = m_curve->Band();
    for (double r : residuals)
        rMax = std::max(rMax, std::abs(r));
    rMax = rMax > 0 ? rMax * 1.2 : 1;
    const double mid = bottom.center().y();
    auto R = [&](double r) { return mid - r / rMax * (bottom.height() / 2.0); };
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 160, 0, 40));
    // R falls as the residual rises, so the upper edge is at +band and the height comes out
    // positive.
    p.drawRect(QRectF(bottom.left(), R(m_curve->Band()), bottom.width(),
                      R(-m_curve->Band()) - R(m_curve->Band())));
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(QPointF(bottom.left(), mid), QPointF(bottom.right(), mid));
    p.setPen(QPen(QColor(220, 40, 40), 3));
    // The bars stand at the curve's own points, not at m_points, so each residual meets the drive
    // it was fitted at.
    for (std::size_t i = 0; i < residuals.size() && i < measured.size(); ++i)
        p.drawLine(QPointF(X(measured[i].drive), mid),
                   QPointF(X(measured[i].drive), R(residuals[i])));
    p.setPen(palette().color(QPalette::Text));
    p.drawText(QRect(0, bottom.bottom() - 14, left - 4, 14), Qt::AlignRight,
               QStringLiteral("±%1").arg(m_curve->Band(), 0, 'f', 1));
}
