#include "gui/historyplot/HistoryPlot.h"

#include <qcustomplot.h>

#include <QAction>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "board/Quantities.h"
#include "gui/historyplot/TraceDecimator.h"
#include "record/CsvExport.h"
#include "record/SessionTypes.h"

namespace {

constexpr int kHoverPixels = 5;
constexpr double kFollowMargin = 0.02;  // of the span, right of the newest value

QColor ColorFor(const QString& key) {
    static const QHash<QString, QColor> kColors = {
        {QStringLiteral("flow"), QColor(0, 0, 0)},
        {QStringLiteral("pressure"), QColor(220, 0, 0)},
        {QStringLiteral("conductivity"), QColor(140, 80, 0)},
        {QStringLiteral("analog1"), QColor(0, 110, 200)},
        {QStringLiteral("analog2"), QColor(0, 150, 120)},
        {QStringLiteral("analog3"), QColor(130, 0, 170)},
        {QStringLiteral("gasFlow"), QColor(200, 120, 0)},
    };
    return kColors.value(key, QColor(90, 90, 90));
}

QColor EventColor(const QString& kind) {
    if (kind == QLatin1String("alarm") || kind == QLatin1String("loss"))
        return QColor(220, 0, 0, 170);
    if (kind.startsWith(QLatin1String("protocol")))
        return QColor(0, 90, 220, 170);
    if (kind == QLatin1String("note") || kind == QLatin1String("ack"))
        return QColor(0, 150, 60, 170);
    if (kind == QLatin1String("connect") || kind == QLatin1String("disconnect"))
        return QColor(230, 140, 0, 170);
    return QColor(120, 120, 120, 120);
}

QString BaseKey(const QString& key) {
    return key.startsWith(QLatin1String(kSetpointKeyPrefix))
               ? key.mid(int(qstrlen(kSetpointKeyPrefix)))
               : key;
}

// A trace as the screen names it: a quantity as the sensor panel does, a
// setpoint after what it steers; a key of no known quantity as it is.
QString ShownName(const QString& key) {
    const QString base = BaseKey(key);
    const SensorKind kind = QuantityFromKey(base);
    const QString name = kind == SensorKind::None ? base : QuantityLabel(kind);
    return base == key ? name : name + QStringLiteral(" setpoint");
}

QString TimeText(double t) {
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(t * 1000.0)))
        .toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

HistoryPlot::HistoryPlot(QWidget* parent) : QWidget(parent) {
    setWindowTitle(tr("History"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* bar = new QToolBar(this);
    layout->addWidget(bar);
    m_plot = new QCustomPlot(this);
    m_plot->setFocusPolicy(Qt::StrongFocus);
    m_plot->setMinimumSize(400, 250);
    layout->addWidget(m_plot, 1);
    m_readout = new QLabel(this);
    m_readout->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_readout);

    bar->addAction(tr("Open session..."), this, [this] {
        const QString path = ChooseFile(
            tr("Open session"), tr("Sessions (*%1)").arg(QLatin1String(".pvsession")), false);
        if (!path.isEmpty())
            OpenSession(path);
    });
    auto* quantities = new QToolButton(bar);
    quantities->setText(tr("Quantities"));
    quantities->setPopupMode(QToolButton::InstantPopup);
    m_quantityMenu = new QMenu(quantities);
    quantities->setMenu(m_quantityMenu);
    bar->addWidget(quantities);
    m_followAction = bar->addAction(tr("Follow live"));
    m_followAction->setCheckable(true);
    m_followAction->setChecked(true);
    m_followAction->setToolTip(
        tr("Keep the newest values in sight (F); off: the view stays still"));
    connect(m_followAction, &QAction::toggled, this, &HistoryPlot::SetFollow);
    bar->addAction(tr("Fit all"), this, &HistoryPlot::FitAll);
    m_cursorAction = bar->addAction(tr("Cursors"));
    m_cursorAction->setCheckable(true);
    m_cursorAction->setToolTip(tr("Left click: cursor 1, right click: cursor 2"));
    connect(m_cursorAction, &QAction::toggled, this, &HistoryPlot::SetCursorsEnabled);
    auto* exportButton = new QToolButton(bar);
    exportButton->setText(tr("Export"));
    exportButton->setPopupMode(QToolButton::InstantPopup);
    auto* exportMenu = new QMenu(exportButton);
    exportMenu->addAction(tr("Visible range as PNG..."), this, [this] {
        const QString path = ChooseFile(tr("Export PNG"), tr("PNG images (*.png)"), true);
        if (!path.isEmpty() && !ExportPng(path))
            ShowMessage(tr("%1 could not be written. Choose another file.").arg(path));
    });
    exportMenu->addAction(tr("Visible range as PDF..."), this, [this] {
        const QString path = ChooseFile(tr("Export PDF"), tr("PDF files (*.pdf)"), true);
        if (!path.isEmpty() && !ExportPdf(path))
            ShowMessage(tr("%1 could not be written. Choose another file.").arg(path));
    });
    exportMenu->addAction(tr("Visible range as CSV..."), this, [this] {
        const QString path = ChooseFile(tr("Export CSV"), tr("CSV files (*.csv)"), true);
        if (!path.isEmpty())
            ExportCsv(path);
    });
    exportButton->setMenu(exportMenu);
    bar->addWidget(exportButton);

    // Time on the x axis as the wall clock shows it.
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setDateTimeFormat(QStringLiteral("HH:mm:ss"));
    ticker->setDateTimeSpec(Qt::LocalTime);
    m_plot->xAxis->setTicker(ticker);
    m_plot->xAxis->setLabel(tr("time"));
    m_plot->yAxis->setVisible(false);
    m_plot->yAxis2->setVisible(false);
    m_eventAxis = m_plot->axisRect()->addAxis(QCPAxis::atRight);
    m_eventAxis->setVisible(false);
    m_eventAxis->setRange(0.0, 1.0);
    m_plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    m_plot->axisRect()->setRangeDrag(Qt::Horizontal);
    m_plot->axisRect()->setRangeZoom(Qt::Horizontal);
    m_plot->axisRect()->setRangeDragAxes(m_plot->xAxis, nullptr);
    m_plot->axisRect()->setRangeZoomAxes(m_plot->xAxis, nullptr);
    m_plot->setNoAntialiasingOnDrag(true);
    m_plot->legend->setVisible(true);
    m_plot->legend->setFont(font());
    m_plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignLeft | Qt::AlignTop);

    for (int i = 0; i < 2; ++i) {
        m_cursor[i] = new QCPItemStraightLine(m_plot);
        m_cursor[i]->setPen(
            QPen(i == 0 ? QColor(0, 130, 0) : QColor(160, 0, 160), 1, Qt::DashLine));
        m_cursor[i]->setVisible(false);
        for (QCPItemPosition* p : {m_cursor[i]->point1, m_cursor[i]->point2})
            p->setAxes(m_plot->xAxis, m_eventAxis);
    }

    connect(m_plot->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this] { Redraw(); });
    connect(m_plot, &QCustomPlot::mousePress, this, [this](QMouseEvent* event) {
        if (m_cursorAction->isChecked()) {
            const int which = event->button() == Qt::RightButton ? 1 : 0;
            SetCursor(which, m_plot->xAxis->pixelToCoord(event->position().x()));
            m_plot->replot();
            return;
        }
        SetFollow(false);  // the user takes the view
    });
    connect(m_plot, &QCustomPlot::mouseWheel, this, [this](QWheelEvent* event) {
        // Over a value axis the wheel zooms that axis; over the plot, the time.
        const QPointF pos = event->position();
        for (QCPAxis* axis : m_axes) {
            if (axis->visible() && axis->selectTest(pos, false) >= 0) {
                const double factor = std::pow(0.85, event->angleDelta().y() / 120.0);
                axis->scaleRange(factor, axis->pixelToCoord(pos.y()));
                m_plot->replot();
                return;
            }
        }
        SetFollow(false);
    });
    connect(m_plot, &QCustomPlot::axisDoubleClick, this,
            [this](QCPAxis* axis, QCPAxis::SelectablePart, QMouseEvent*) {
                if (axis == m_plot->xAxis) {
                    SetFollow(false);
                    m_plot->xAxis->rescale();
                } else {
                    FitValueAxis(axis);
                }
                m_plot->replot();
            });
    connect(m_plot, &QCustomPlot::mouseMove, this, [this](QMouseEvent* event) {
        const QString text = event->buttons() == Qt::NoButton
                                 ? EventTextNear(int(event->position().x()))
                                 : QString();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(event->globalPosition().toPoint(), text, m_plot);
    });

    m_tail = new SessionTail;
    m_tail->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_tail, &QObject::deleteLater);
    connect(m_tail, &SessionTail::chunkRead, this, &HistoryPlot::OnChunk, Qt::QueuedConnection);
    m_thread.setObjectName(QStringLiteral("history reader"));
    m_thread.start();
    m_poll.setInterval(500);
    m_poll.setSingleShot(true);
    connect(&m_poll, &QTimer::timeout, this, &HistoryPlot::PollNow);
    UpdateReadout();
}

HistoryPlot::~HistoryPlot() {
    m_thread.quit();
    m_thread.wait();
}

QString HistoryPlot::ChooseFile(const QString& caption, const QString& filter, bool save) {
    if (chooseFile)
        return chooseFile(caption, filter, save);
    return save ? QFileDialog::getSaveFileName(this, caption, m_dataFolder, filter)
                : QFileDialog::getOpenFileName(this, caption, m_dataFolder, filter);
}

void HistoryPlot::OpenSession(const QString& path) {
    // A new generation: chunks of the previous file still on their way are dropped.
    const quint64 generation = ++m_generation;
    m_path = path;
    m_ended = false;
    m_fitPending = true;
    m_events.clear();
    for (QCPGraph* g : m_eventGraphs)
        g->data()->clear();
    for (Trace& trace : m_traces) {
        m_plot->removeGraph(trace.graph);
        delete trace.toggle;
    }
    m_traces.clear();
    m_order.clear();
    for (QCPAxis* axis : m_axes) {
        if (axis == m_plot->yAxis || axis == m_plot->yAxis2)
            axis->setVisible(false);
        else
            m_plot->axisRect()->removeAxis(axis);
    }
    m_axes.clear();
    m_cursorSet[0] = m_cursorSet[1] = false;
    m_message.clear();
    setWindowTitle(tr("History - %1").arg(QFileInfo(path).fileName()));
    m_reading = true;
    QMetaObject::invokeMethod(
        m_tail, [tail = m_tail, path, generation] { tail->Open(path, generation); },
        Qt::QueuedConnection);
}

void HistoryPlot::PollNow() {
    if (m_reading || m_path.isEmpty())
        return;
    m_reading = true;
    QMetaObject::invokeMethod(
        m_tail, [tail = m_tail] { tail->ReadMore(); }, Qt::QueuedConnection);
}

void HistoryPlot::OnChunk(SessionChunkPtr chunk) {
    if (chunk->generation != m_generation)
        return;
    m_reading = false;
    if (!chunk->error.isEmpty()) {
        ShowMessage(chunk->error);
        return;
    }
    m_startT = chunk->startT;
    m_ended = chunk->ended;
    // In the quantities' own order, so flow takes the left axis and pressure the right.
    QStringList keys = chunk->series.keys();
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        const auto rank = [](const QString& key) {
            const int kind = static_cast<int>(QuantityFromKey(BaseKey(key)));
            return std::pair(kind == 0 ? kSensorKindCount : kind, key != BaseKey(key));
        };
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    for (const QString& key : keys) {
        const auto it = chunk->series.constFind(key);
        Trace& trace = TraceFor(it.key(), it.value().unit);
        // Rows come in the order written, which is the time order but for a
        // caller's stray clock; such a chunk is merged in by sorting.
        const bool ordered =
            trace.t.isEmpty() || it.value().t.isEmpty() || it.value().t.first() >= trace.t.last();
        trace.t += it.value().t;
        trace.v += it.value().v;
        if (!ordered || !std::is_sorted(it.value().t.cbegin(), it.value().t.cend())) {
            std::vector<qsizetype> index(trace.t.size());
            std::iota(index.begin(), index.end(), 0);
            std::stable_sort(index.begin(), index.end(), [&trace](qsizetype a, qsizetype b) {
                return trace.t[a] < trace.t[b];
            });
            QVector<double> t(trace.t.size()), v(trace.v.size());
            for (size_t i = 0; i < index.size(); ++i) {
                t[qsizetype(i)] = trace.t[index[i]];
                v[qsizetype(i)] = trace.v[index[i]];
            }
            trace.t.swap(t);
            trace.v.swap(v);
        }
    }
    for (const SessionChunk::Event& e : chunk->events) {
        QString text = TimeText(e.t) + QLatin1Char(' ') + e.kind + QStringLiteral(" (") + e.source +
                       QStringLiteral("): ") + e.text;
        if (!e.verdict.isEmpty())
            text += QStringLiteral(" - ") + e.verdict;
        const auto at = std::upper_bound(m_events.begin(), m_events.end(), e.t,
                                         [](double t, const Marker& m) { return t < m.t; });
        m_events.insert(at, Marker{e.t, text});
        EventGraph(e.kind)->addData(e.t, 1.0);
    }
    if (m_fitPending && !m_traces.isEmpty()) {
        m_fitPending = false;
        FitAll();
    } else if (m_follow) {
        FollowEnd();
    }
    Redraw();
    UpdateReadout();
    if (!m_ended)
        m_poll.start();
    emit chunkApplied();
}

void HistoryPlot::AppendSamples(const QString& key, const QString& unit, const QVector<double>& t,
                                const QVector<double>& v) {
    auto chunk = std::make_shared<SessionChunk>();
    chunk->generation = m_generation;
    chunk->startT = m_startT;
    chunk->ended = true;  // nothing to poll
    chunk->series.insert(key, SessionChunk::Series{unit, t, v});
    const bool reading = m_reading;
    OnChunk(chunk);
    m_reading = reading;
}

HistoryPlot::Trace& HistoryPlot::TraceFor(const QString& key, const QString& unit) {
    auto it = m_traces.find(key);
    if (it != m_traces.end())
        return *it;
    Trace& trace = m_traces[key];
    trace.key = key;
    trace.unit = unit;
    trace.setpoint = key.startsWith(QLatin1String(kSetpointKeyPrefix));
    trace.axis = AxisFor(unit);
    trace.graph = m_plot->addGraph(m_plot->xAxis, trace.axis);
    QPen pen(ColorFor(BaseKey(key)), trace.setpoint ? 1.5 : 1.0);
    if (trace.setpoint) {
        // A target holds until the next one: drawn as steps, dashed.
        pen.setStyle(Qt::DashLine);
        trace.graph->setLineStyle(QCPGraph::lsStepLeft);
    }
    trace.graph->setPen(pen);
    trace.graph->setAdaptiveSampling(false);  // done here, per pixel column
    const QString name = ShownName(key);
    trace.graph->setName(unit.isEmpty() ? name
                                        : name + QStringLiteral(" [") + unit + QLatin1Char(']'));
    trace.toggle = m_quantityMenu->addAction(trace.graph->name());
    trace.toggle->setCheckable(true);
    trace.toggle->setChecked(true);
    connect(trace.toggle, &QAction::toggled, this,
            [this, key](bool on) { SetQuantityVisible(key, on); });
    m_order.append(key);
    UpdateAxisLabels();
    return trace;
}

QCPAxis* HistoryPlot::AxisFor(const QString& unit) {
    if (QCPAxis* axis = m_axes.value(unit))
        return axis;
    // The first unit on the left, the second on the right, then outwards in turn.
    QCPAxis* axis = nullptr;
    const int n = int(m_axes.size());
    if (n == 0)
        axis = m_plot->yAxis;
    else if (n == 1)
        axis = m_plot->yAxis2;
    else
        axis = m_plot->axisRect()->addAxis(n % 2 == 0 ? QCPAxis::atLeft : QCPAxis::atRight);
    axis->setVisible(true);
    axis->setTickLabels(true);
    m_axes.insert(unit, axis);
    return axis;
}

void HistoryPlot::UpdateAxisLabels() {
    for (auto it = m_axes.cbegin(); it != m_axes.cend(); ++it) {
        QStringList names;
        for (const QString& key : m_order) {
            const Trace& trace = m_traces[key];
            if (trace.axis == it.value() && !trace.setpoint && trace.graph->visible())
                names << ShownName(key);
        }
        if (names.isEmpty()) {
            for (const QString& key : m_order) {
                if (m_traces[key].axis == it.value())
                    names << ShownName(BaseKey(key));
            }
        }
        names.removeDuplicates();
        const QString label = names.join(QStringLiteral(", "));
        it.value()->setLabel(it.key().isEmpty()
                                 ? label
                                 : label + QStringLiteral(" [") + it.key() + QLatin1Char(']'));
    }
}

QString HistoryPlot::AxisLabelOf(const QString& key) const {
    const auto it = m_traces.constFind(key);
    return it == m_traces.cend() ? QString() : it->axis->label();
}

QCPGraph* HistoryPlot::EventGraph(const QString& kind) {
    const QColor color = EventColor(kind);
    const QString group = color.name(QColor::HexArgb);
    if (QCPGraph* graph = m_eventGraphs.value(group))
        return graph;
    QCPGraph* graph = m_plot->addGraph(m_plot->xAxis, m_eventAxis);
    graph->setLineStyle(QCPGraph::lsImpulse);
    graph->setPen(QPen(color, 1));
    graph->removeFromLegend();
    m_eventGraphs.insert(group, graph);
    return graph;
}

void HistoryPlot::SetFollow(bool follow) {
    if (m_follow == follow)
        return;
    m_follow = follow;
    const QSignalBlocker block(m_followAction);
    m_followAction->setChecked(follow);
    if (follow) {
        FollowEnd();
        m_plot->replot();
    }
}

void HistoryPlot::FollowEnd() {
    double newest = -std::numeric_limits<double>::infinity();
    for (const Trace& trace : m_traces) {
        if (!trace.t.isEmpty())
            newest = std::max(newest, trace.t.last());
    }
    if (!std::isfinite(newest))
        return;
    const double span = m_plot->xAxis->range().size();
    m_plot->xAxis->setRange(newest - span * (1.0 - kFollowMargin), newest + span * kFollowMargin);
}

double HistoryPlot::TimeFrom() const {
    return m_plot->xAxis->range().lower;
}

double HistoryPlot::TimeTo() const {
    return m_plot->xAxis->range().upper;
}

void HistoryPlot::SetTimeRange(double from, double to) {
    m_plot->xAxis->setRange(from, to);
    m_plot->replot();
}

void HistoryPlot::FitAll() {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const Trace& trace : m_traces) {
        if (!trace.t.isEmpty()) {
            lo = std::min(lo, trace.t.first());
            hi = std::max(hi, trace.t.last());
        }
    }
    if (std::isfinite(lo)) {
        if (hi - lo < 1.0)
            hi = lo + 1.0;
        m_plot->xAxis->setRange(lo, hi + (hi - lo) * kFollowMargin);
    }
    Redraw();
    for (QCPAxis* axis : m_axes)
        FitValueAxis(axis);
    m_plot->replot();
}

void HistoryPlot::FitValueAxis(QCPAxis* axis) {
    // The values in view, read from the data (the decimated graph holds the extremes).
    const QCPRange x = m_plot->xAxis->range();
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const Trace& trace : m_traces) {
        if (trace.axis != axis || !trace.graph->visible())
            continue;
        const auto first = std::lower_bound(trace.t.cbegin(), trace.t.cend(), x.lower);
        const auto last = std::upper_bound(trace.t.cbegin(), trace.t.cend(), x.upper);
        for (auto i = first - trace.t.cbegin(); i < last - trace.t.cbegin(); ++i) {
            lo = std::min(lo, trace.v[i]);
            hi = std::max(hi, trace.v[i]);
        }
    }
    if (!std::isfinite(lo))
        return;
    const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(1.0, std::abs(hi) * 0.1);
    axis->setRange(lo - pad, hi + pad);
}

void HistoryPlot::Redraw() {
    const QCPRange x = m_plot->xAxis->range();
    const int columns = std::max(1, m_plot->axisRect()->width());
    QVector<double> t, v;
    double newest = -std::numeric_limits<double>::infinity();
    for (const Trace& trace : m_traces) {
        if (!trace.t.isEmpty())
            newest = std::max(newest, trace.t.last());
    }
    for (Trace& trace : m_traces) {
        if (!trace.graph->visible())
            continue;
        if (trace.setpoint) {
            // Few points, and steps must keep every change; the last target
            // holds until the newest value of the session.
            t = trace.t;
            v = trace.v;
            if (!t.isEmpty() && newest > t.last()) {
                t.append(newest);
                v.append(v.last());
            }
            trace.graph->setData(t, v, true);
            continue;
        }
        TraceDecimator::Decimate(trace.t, trace.v, x.lower, x.upper, columns, t, v);
        trace.graph->setData(t, v, true);
    }
    m_plot->replot(QCustomPlot::rpQueuedReplot);
}

QStringList HistoryPlot::Quantities() const {
    return m_order;
}

qsizetype HistoryPlot::PointCount(const QString& key) const {
    const auto it = m_traces.constFind(key);
    return it == m_traces.cend() ? 0 : it->t.size();
}

void HistoryPlot::SetQuantityVisible(const QString& key, bool visible) {
    auto it = m_traces.find(key);
    if (it == m_traces.end())
        return;
    it->graph->setVisible(visible);
    if (visible)
        it->graph->addToLegend();
    else
        it->graph->removeFromLegend();
    if (it->toggle->isChecked() != visible) {
        const QSignalBlocker block(it->toggle);
        it->toggle->setChecked(visible);
    }
    // An axis whose traces are all hidden goes too.
    for (QCPAxis* axis : m_axes) {
        bool used = false;
        for (const Trace& trace : m_traces)
            used = used || (trace.axis == axis && trace.graph->visible());
        axis->setVisible(used);
    }
    UpdateAxisLabels();
    Redraw();
}

void HistoryPlot::SetCursorsEnabled(bool enabled) {
    if (m_cursorAction->isChecked() != enabled) {
        const QSignalBlocker block(m_cursorAction);
        m_cursorAction->setChecked(enabled);
    }
    m_plot->setInteraction(QCP::iRangeDrag, !enabled);
    for (int i = 0; i < 2; ++i)
        m_cursor[i]->setVisible(enabled && m_cursorSet[i]);
    UpdateReadout();
    m_plot->replot();
}

void HistoryPlot::SetCursor(int which, double t) {
    if (which < 0 || which > 1)
        return;
    m_cursorSet[which] = true;
    m_cursor[which]->point1->setCoords(t, 0.0);
    m_cursor[which]->point2->setCoords(t, 1.0);
    m_cursor[which]->setVisible(m_cursorAction->isChecked());
    UpdateReadout();
}

double HistoryPlot::ValueAt(const Trace& trace, double t, bool* ok) const {
    // The last value at or before t: what the board reported at that moment.
    const auto it = std::upper_bound(trace.t.cbegin(), trace.t.cend(), t);
    *ok = it != trace.t.cbegin();
    return *ok ? trace.v[it - trace.t.cbegin() - 1] : 0.0;
}

QString HistoryPlot::CursorText() const {
    if (!m_cursorAction->isChecked())
        return {};
    QStringList parts;
    double t[2] = {m_cursor[0]->point1->key(), m_cursor[1]->point1->key()};
    for (int i = 0; i < 2; ++i) {
        if (m_cursorSet[i])
            parts << tr("C%1 %2").arg(i + 1).arg(TimeText(t[i]));
    }
    if (m_cursorSet[0] && m_cursorSet[1])
        parts << tr("dt %1 s").arg(QLocale().toString(t[1] - t[0], 'f', 3));
    for (const QString& key : m_order) {
        const Trace& trace = m_traces[key];
        if (!trace.graph->visible())
            continue;
        bool ok[2] = {false, false};
        double v[2] = {0.0, 0.0};
        QStringList values;
        for (int i = 0; i < 2; ++i) {
            if (!m_cursorSet[i])
                continue;
            v[i] = ValueAt(trace, t[i], &ok[i]);
            values << (ok[i] ? QLocale().toString(v[i], 'g', 6) : QStringLiteral("-"));
        }
        QString text = ShownName(key) + QStringLiteral(": ") + values.join(QStringLiteral(" / "));
        if (ok[0] && ok[1])
            text += tr(" (d %1)").arg(QLocale().toString(v[1] - v[0], 'g', 6));
        if (!trace.unit.isEmpty())
            text += QLatin1Char(' ') + trace.unit;
        parts << text;
    }
    return parts.join(QStringLiteral("   "));
}

QString HistoryPlot::EventTextNear(int pixelX) const {
    if (m_events.isEmpty())
        return {};
    const double t = m_plot->xAxis->pixelToCoord(pixelX);
    const double tolerance = std::abs(m_plot->xAxis->pixelToCoord(pixelX + kHoverPixels) - t);
    const auto from = std::lower_bound(m_events.cbegin(), m_events.cend(), t - tolerance,
                                       [](const Marker& m, double x) { return m.t < x; });
    QStringList texts;
    for (auto it = from; it != m_events.cend() && it->t <= t + tolerance; ++it) {
        texts << it->text;
        if (texts.size() == 10) {
            texts << QStringLiteral("...");
            break;
        }
    }
    return texts.join(QLatin1Char('\n'));
}

void HistoryPlot::UpdateReadout() {
    const QString cursors = CursorText();
    m_readout->setText(!m_message.isEmpty() ? m_message
                       : !cursors.isEmpty() ? cursors
                       : m_path.isEmpty()   ? tr("No session open.")
                                            : QString());
}

void HistoryPlot::ShowMessage(const QString& text) {
    m_message = text;
    UpdateReadout();
}

void HistoryPlot::keyPressEvent(QKeyEvent* event) {
    QCPAxis* x = m_plot->xAxis;
    const double span = x->range().size();
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
            SetFollow(false);
            x->moveRange((event->key() == Qt::Key_Left ? -0.1 : 0.1) * span);
            break;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
        case Qt::Key_Minus:
            SetFollow(false);
            x->scaleRange(event->key() == Qt::Key_Minus ? 1.25 : 0.8, x->range().center());
            break;
        case Qt::Key_Home:
            FitAll();
            break;
        case Qt::Key_F:
            SetFollow(!m_follow);
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    m_plot->replot();
}

bool HistoryPlot::ExportPng(const QString& path) {
    return m_plot->savePng(path);
}

bool HistoryPlot::ExportPdf(const QString& path) {
    return m_plot->savePdf(path);
}

void HistoryPlot::ExportCsv(const QString& path) {
    if (m_path.isEmpty()) {
        emit exportFinished(false, tr("No session is open. Open one first."));
        return;
    }
    CsvExport::Options options;
    // The user's own number format, so a spreadsheet reads it as it is.
    const QString decimal = QLocale().decimalPoint();
    options.decimalMark = decimal == QLatin1String(",") ? QLatin1Char(',') : QLatin1Char('.');
    options.separator =
        options.decimalMark == QLatin1Char(',') ? QLatin1Char(';') : QLatin1Char(',');
    options.from = QString::number(TimeFrom() - m_startT, 'f', 3);
    options.to = QString::number(TimeTo() - m_startT, 'f', 3);
    QPointer<HistoryPlot> self(this);
    QThread* worker = QThread::create([self, session = m_path, path, options] {
        QString error;
        const bool ok = CsvExport::Export(session, path, options, &error);
        QMetaObject::invokeMethod(
            self,
            [self, ok, path, error] {
                if (!self)
                    return;
                const QString text = ok ? tr("Exported the visible range to %1.").arg(path) : error;
                self->ShowMessage(text);
                emit self->exportFinished(ok, text);
            },
            Qt::QueuedConnection);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}
