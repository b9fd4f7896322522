#include "gui/widgets/TimeChart.h"

#include <QFontMetrics>
#include <QPainter>

#include <cstring>

#include "gui/widgets/DialogTemplate.h"

namespace {
constexpr QRgb kBackground = qRgb(240, 240, 240);
constexpr QRgb kBorder = qRgb(220, 220, 220);
constexpr QRgb kGrid = qRgb(22, 115, 143);
constexpr QRgb kTraceColour[2] = {qRgb(0, 0, 0), qRgb(255, 0, 0)};
constexpr int kMarginLeft = 40;
constexpr int kMarginTop = 20;
constexpr int kMarginRight = 40;
constexpr int kMarginBottom = 20;
constexpr int kDivisions = 5;
constexpr int kFontHeight = 12;  // character cell height in pixels

// "Tahoma" with a 12-pixel character cell (ascent + descent), as the chart's
// labels were laid out for.
QFont ChartFont() {
    if (QFont::substitutes(QStringLiteral("Tahoma")).isEmpty())
        CDialogTemplate::InstallFontSubstitutions();
    QFont font(QStringLiteral("Tahoma"));
    font.setWeight(QFont::Normal);
    int pixels = kFontHeight;
    for (; pixels > 6; --pixels) {
        font.setPixelSize(pixels);
        const QFontMetrics fm(font);
        if (fm.ascent() + fm.descent() <= kFontHeight)
            break;
    }
    font.setPixelSize(pixels);
    return font;
}

QString Label(int i, float fullScale) {
    const float value = float(i) * (fullScale / float(kDivisions));
    // Large scales read as whole numbers; a tenth of them says nothing.
    return QString::asprintf(fullScale >= 50.0f ? "%.0f" : "%.01f", double(value));
}

int WidestLabel(const QFontMetrics& fm, float fullScale) {
    int widest = 0;
    for (int i = 0; i <= kDivisions; ++i)
        widest = qMax(widest, fm.horizontalAdvance(Label(i, fullScale)));
    return widest;
}

// Room beside the plot for an axis: the margin laid out for the default
// scale, grown by what this scale's labels need beyond that scale's.
int AxisMargin(const QFontMetrics& fm, float fullScale, float defaultScale, int margin) {
    return margin + qMax(0, WidestLabel(fm, fullScale) - WidestLabel(fm, defaultScale));
}

// Line from a to b in the pen colour, painting a but not b, like the platform's
// line drawing. Only straight horizontal and vertical lines are needed here.
void HLine(QPainter& p, int x0, int x1, int y) {
    if (x0 == x1)
        return;
    const int last = x1 > x0 ? x1 - 1 : x1 + 1;
    p.fillRect(QRect(QPoint(qMin(x0, last), y), QPoint(qMax(x0, last), y)), p.pen().color());
}
void VLine(QPainter& p, int x, int y0, int y1) {
    if (y0 == y1)
        return;
    const int last = y1 > y0 ? y1 - 1 : y1 + 1;
    p.fillRect(QRect(QPoint(x, qMin(y0, last)), QPoint(x, qMax(y0, last))), p.pen().color());
}
// Rectangle outline over [l, r) x [t, b), filled inside.
void Rectangle(QPainter& p, int l, int t, int r, int b, QRgb pen, QRgb brush) {
    p.fillRect(QRect(QPoint(l, t), QPoint(r - 1, b - 1)), QColor::fromRgb(pen));
    p.fillRect(QRect(QPoint(l + 1, t + 1), QPoint(r - 2, b - 2)), QColor::fromRgb(brush));
}
}  // namespace

CTimeChart::CTimeChart(QWidget* parent) : QWidget(parent) {}

void CTimeChart::LayOut() {
    const QRect r = rect();
    // left, top, right, bottom of the client rectangle, right and bottom exclusive, grown by 1.
    const int cl = r.left() - 1;
    const int ct = r.top() - 1;
    const int cr = r.left() + r.width() + 1;
    const int cb = r.top() + r.height() + 1;
    m_client = QRect(QPoint(cl, ct), QPoint(cr - 1, cb - 1));
    const QFontMetrics fm(ChartFont());
    m_plotLeft = cl + AxisMargin(fm, m_axes[0].fullScale, kFlowFullScale, kMarginLeft);
    m_plotTop = ct + kMarginTop;
    m_plotRight = cr - AxisMargin(fm, m_axes[1].fullScale, kPressureFullScale, kMarginRight);
    m_plotBottom = cb - kMarginBottom;
    m_plot = QRect(QPoint(m_plotLeft, m_plotTop), QPoint(m_plotRight - 1, m_plotBottom - 1));
    m_pictureSize = QSize(cr - cl, cb - ct);
}

void CTimeChart::SetAxes(const Axis& left, const Axis& right) {
    m_axes[0] = left;
    m_axes[1] = right;
    if (!m_pictureSize.isEmpty()) {
        InitChart();
        update();
    }
}

void CTimeChart::InitChart() {
    LayOut();
    m_image = QImage();
    m_picturePending = true;

    for (float& h : m_previousHeight)
        h = 0;
    flowValue = 0;
    pressureValue = 0;
    m_scrollPending = false;
    m_stepped = false;
    setAttribute(Qt::WA_OpaquePaintEvent, false);  // the bare frame until the first step
}

void CTimeChart::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_pictureSize.isEmpty() || m_pictureSize == size() + QSize(2, 2))
        return;  // not laid out yet, or laid out for this size
    const QImage old = m_image;
    const int oldLeft = m_plotLeft, oldRight = m_plotRight;
    const int oldTop = m_plotTop, oldBottom = m_plotBottom;
    LayOut();
    const int oldHeight = oldBottom - oldTop;
    const int newHeight = m_plotBottom - m_plotTop;
    auto rescale = [&](int fromBottom) {
        return oldHeight > 0 ? (fromBottom * newHeight + oldHeight / 2) / oldHeight : 0;
    };
    for (float& h : m_previousHeight)
        h = oldHeight > 0 ? h * float(newHeight) / float(oldHeight) : 0.0f;
    m_image = QImage();
    m_picturePending = true;
    if (old.isNull())
        return;  // drawn at the new size when first needed
    MakePicture();
    // The history goes along: the newest columns stay at the right edge, each
    // trace pixel at its value's height in the new plot; the scales and the
    // grid are drawn afresh for the new size.
    const int columns = qMin(oldRight - oldLeft, m_plotRight - m_plotLeft) - 1;
    for (int i = 1; i <= columns; ++i) {
        const int oldX = oldRight - 1 - i;
        const int newX = m_plotRight - 1 - i;
        if (oldX < 0 || oldX >= old.width() || newX < 0 || newX >= m_image.width())
            continue;
        for (int y = qMax(oldTop, 0); y <= oldBottom && y < old.height(); ++y) {
            const QRgb colour = old.pixel(oldX, y);
            if (colour != kTraceColour[0] && colour != kTraceColour[1])
                continue;
            const int newY = m_plotBottom - rescale(oldBottom - y);
            if (newY >= qMax(m_plotTop, 0) && newY < m_image.height())
                m_image.setPixel(newX, newY, colour);
        }
    }
    update();
}

void CTimeChart::MakePicture() {
    if (!m_picturePending)
        return;
    m_picturePending = false;
    // A fresh off-screen bitmap is black until drawn on.
    m_image = QImage(m_pictureSize, QImage::Format_RGB32);
    m_image.fill(Qt::black);
    DrawStatic();
}

const QImage& CTimeChart::Image() {
    MakePicture();
    return m_image;
}

void CTimeChart::DrawStatic() {
    const int L = m_plotLeft, T = m_plotTop, R = m_plotRight, B = m_plotBottom;
    const int plotHeight = B - T;
    QPainter p(&m_image);
    p.setRenderHint(QPainter::Antialiasing, false);

    Rectangle(p, m_client.left(), m_client.top(), m_client.right() + 1, m_client.bottom() + 1,
              kBorder, kBackground);
    Rectangle(p, L - 1, T - 1, R + 1, B + 2, kGrid, kBackground);

    const int step = (plotHeight + 2) / kDivisions;
    p.setPen(QColor::fromRgb(kGrid));
    for (int k = 1; k < kDivisions; ++k)
        HLine(p, L, R + 1, B - k * step);

    const QFont font = ChartFont();
    p.setFont(font);
    const QFontMetrics fm(font);

    // Left axis, flow: labels end at the tick's outer end.
    const QColor black = QColor::fromRgb(kTraceColour[0]);
    p.setPen(black);
    VLine(p, L - 4, B, T - 1);
    for (int i = 0; i <= kDivisions; ++i) {
        const int y = B - i * step;
        HLine(p, L - 4, L - 10, y);
        const QString text = Label(i, m_axes[0].fullScale);
        p.drawText(L - 10 - fm.horizontalAdvance(text), y - 7 + fm.ascent(), text);
    }

    // Right axis, pressure.
    const QColor red = QColor::fromRgb(kTraceColour[1]);
    p.setPen(red);
    VLine(p, R + 3, B, T - 1);
    for (int i = 0; i <= kDivisions; ++i) {
        const int y = B - i * step;
        HLine(p, R + 4, R + 10, y);
        p.drawText(R + 12, y - 7 + fm.ascent(), Label(i, m_axes[1].fullScale));
    }

    // Axis titles read bottom to top, centred on the plot's middle, their top
    // edge (now the left side) at the given x. Each sits in the middle of the
    // strip between the picture's visible edge and its axis labels, so that a
    // font wider or taller than the one the margins were laid out for is
    // neither cut at the edge nor run into the labels.
    const int midY = (T + B) / 2;
    auto title = [&](int stripLeft, int stripRight, const QColor& colour, const QString& text) {
        const int x = stripLeft + qMax(0, (stripRight - stripLeft - fm.height()) / 2);
        p.save();
        p.setPen(colour);
        p.translate(x, midY);
        p.rotate(-90);
        p.drawText(-fm.horizontalAdvance(text) / 2, fm.ascent(), text);
        p.restore();
    };
    int flowLabelWidth = 0;
    int pressureLabelWidth = 0;
    for (int i = 0; i <= kDivisions; ++i) {
        flowLabelWidth = qMax(flowLabelWidth, fm.horizontalAdvance(Label(i, m_axes[0].fullScale)));
        pressureLabelWidth =
            qMax(pressureLabelWidth, fm.horizontalAdvance(Label(i, m_axes[1].fullScale)));
    }
    // The chart shows the picture's columns 1 to width - 2; the last of them
    // carries the frame.
    const int visibleLeft = 1;
    const int visibleRight = m_image.width() - 2;
    title(visibleLeft, L - 10 - flowLabelWidth, black, m_axes[0].title);
    title(R + 12 + pressureLabelWidth, visibleRight, red, m_axes[1].title);
}

void CTimeChart::DrawSegment(int y0, int y1, QRgb colour) {
    // From (right - 3, y0) to (right - 2, y1), the end point left out; each pixel is
    // kept inside the plot area, columns left .. right - 1 and rows top .. bottom.
    const int x0 = m_plotRight - 3;
    auto plot = [&](int x, int y) {
        if (x < m_plotLeft || x >= m_plotRight || y < m_plotTop || y > m_plotBottom)
            return;
        if (x < 0 || y < 0 || x >= m_image.width() || y >= m_image.height())
            return;
        reinterpret_cast<QRgb*>(m_image.scanLine(y))[x] = colour;
    };
    const int dy = y1 - y0;
    const int n = dy < 0 ? -dy : dy;
    if (n <= 1) {
        // One column across, at most one row: only the start pixel.
        plot(x0, y0);
        return;
    }
    const int dir = dy < 0 ? -1 : 1;
    for (int i = 0; i < n; ++i)
        plot(x0 + (2 * i >= n ? 1 : 0), y0 + i * dir);
}

void CTimeChart::ScrollPlot() {
    // Columns left + 1 .. right - 1 move to left .. right - 2, rows top .. bottom; the
    // rightmost column keeps what InitChart drew and is carried into the next step's columns.
    const int left = qMax(m_plotLeft, 0);
    const int width = m_plotRight - 1 - left;
    const int top = qMax(m_plotTop, 0);
    const int bottom = qMin(m_plotBottom, m_image.height() - 1);
    if (width <= 0 || m_plotRight > m_image.width())
        return;
    const qsizetype bpl = m_image.bytesPerLine();
    uchar* row = m_image.bits() + top * bpl;
    for (int y = top; y <= bottom; ++y, row += bpl) {
        QRgb* pixels = reinterpret_cast<QRgb*>(row);
        std::memmove(pixels + left, pixels + left + 1, size_t(width) * sizeof(QRgb));
    }
}

void CTimeChart::Advance() {
    MakePicture();
    if (m_image.isNull())
        return;
    // The previous step's scroll: done here so that the picture between steps is
    // the one that step put on the screen, for any repaint in between.
    if (m_scrollPending)
        ScrollPlot();

    const float plotHeight = float(m_plotBottom - m_plotTop);
    const float values[2] = {flowValue, pressureValue};
    const float fullScale[2] = {m_axes[0].fullScale, m_axes[1].fullScale};
    for (int t = 0; t < 2; ++t) {
        float h = (values[t] - 0.0f) / fullScale[t] * plotHeight;
        // "Not at or above 0" also catches a NaN reading, which has no pixel row.
        if (!(h >= 0.0f))
            h = 0.0f;
        if (h > plotHeight)
            h = plotHeight;
        const int y0 = int(float(m_plotBottom) - m_previousHeight[t]);
        const int y1 = int(float(m_plotBottom) - h);
        DrawSegment(y0, y1, kTraceColour[t]);
        m_previousHeight[t] = h;
    }
    if (!m_stepped) {
        // From now on the picture covers every pixel of the widget: nothing
        // behind it needs painting first.
        setAttribute(Qt::WA_OpaquePaintEvent);
        m_stepped = true;
        update();
    } else {
        // Only the plot area moves; the frame, the scales and the titles stay.
        update(QRect(QPoint(m_plotLeft, m_plotTop), QPoint(m_plotRight - 1, m_plotBottom))
                   .translated(m_client.topLeft()));
    }
    m_scrollPending = true;
}

void CTimeChart::paintEvent(QPaintEvent* event) {
    Q_UNUSED(event);
    QPainter p(this);
    if (!m_stepped || m_image.isNull()) {
        // What the bare frame shows until the first step.
        p.setPen(palette().color(QPalette::WindowText));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
        return;
    }
    p.drawImage(m_client.topLeft(), m_image);
}
