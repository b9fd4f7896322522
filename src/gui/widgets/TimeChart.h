#pragma once

#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QWidget>

// Two-trace strip chart (flow black on the left axis, pressure red on the
// right) that scrolls one pixel per Advance. The history lives only in the
// off-screen picture.
//
// The picture covers the client rectangle grown by 1 pixel on every side and is
// drawn in client coordinates: picture pixel (x, y) is client point (x, y), the
// row and column at -1 fall off it, and it reaches the screen offset by (-1, -1).
class CTimeChart : public QWidget {
    Q_OBJECT
public:
    static constexpr float kFlowFullScale = 1.5f;      // ml/min
    static constexpr float kPressureFullScale = 1.2f;  // bar

    explicit CTimeChart(QWidget* parent = nullptr);

    // What an axis shows: its title and the value at the top of the plot.
    struct Axis {
        QString title;
        float fullScale = 1;
    };
    // The axes of the two traces (by default flow on the left, pressure on the
    // right); a chart already laid out starts again with the new scales.
    void SetAxes(const Axis& left, const Axis& right);

    // Once, after the widget has its first size: lays the chart out. The static
    // picture follows when it is first needed (the first step, or a look at the
    // picture), so that it costs the program's start nothing. A later resize
    // lays it out again and keeps the traces drawn so far.
    void InitChart();
    // One step: plots flowValue and pressureValue and scrolls by one pixel.
    void Advance();

    float flowValue = 0;      // ml/min
    float pressureValue = 0;  // bar

    // The off-screen picture as the last step showed it.
    QPixmap Picture() { return QPixmap::fromImage(Image()); }
    const QImage& Image();
    // Client rectangle grown by 1 and the area the traces run in (client coordinates).
    QRect ClientRect() const { return m_client; }
    QRect PlotRect() const { return m_plot; }
    int PlotLeft() const { return m_plotLeft; }
    int PlotTop() const { return m_plotTop; }
    int PlotRight() const { return m_plotRight; }
    int PlotBottom() const { return m_plotBottom; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The client, plot and picture rectangles for the present size.
    void LayOut();
    void MakePicture();
    void DrawStatic();
    void DrawSegment(int y0, int y1, QRgb colour);
    void ScrollPlot();

    Axis m_axes[2] = {{QStringLiteral("Flow [ml/min]"), kFlowFullScale},
                      {QStringLiteral("Pressure [bar]"), kPressureFullScale}};
    QImage m_image;
    QSize m_pictureSize;            // of the picture InitChart laid out
    bool m_picturePending = false;  // laid out, not drawn yet
    QRect m_client;
    QRect m_plot;
    // Plot rectangle edges as the drawing uses them: right and bottom are exclusive
    // for the frame, the traces reach the bottom row itself.
    int m_plotLeft = 0;
    int m_plotTop = 0;
    int m_plotRight = 0;
    int m_plotBottom = 0;
    float m_previousHeight[4] = {};
    bool m_stepped = false;        // a step has reached the screen
    bool m_scrollPending = false;  // the last step's scroll, done just before the next one
};
