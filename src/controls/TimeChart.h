#pragma once

#include <QPixmap>
#include <QWidget>

// Two-trace strip chart (flow black on the left axis, pressure red on the
// right) that scrolls one pixel per Advance. The history lives only in the
// off-screen pixmap.
class CTimeChart : public QWidget {
    Q_OBJECT
public:
    explicit CTimeChart(QWidget* parent = nullptr);

    // Once, after the widget has its final size: draws the static picture.
    void InitChart();
    // One step: plots flowValue and pressureValue and scrolls by one pixel.
    void Advance();

    float flowValue = 0;      // ml/min
    float pressureValue = 0;  // bar

    const QPixmap& Picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
};
