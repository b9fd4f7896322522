/*
 * Shows recorded sessions as traces, markers and setpoint steps over a common time axis. Reader
 * objects on one background thread send chunks to OnChunk, which finds the session by its
 * generation number, merges samples and events into time-sorted lists and starts the poll timer
 * for the next read. Drawing works from those lists: a change of the time range leads to Redraw,
 * which thins the samples to the plot's width and folds crowded commands into bands. Traces,
 * markers and regulation spans refer to a session by its index in m_sessions, and index 0 is the
 * session whose start time, cursors and CSV export count. The lists must stay sorted by time,
 * because the cursors, the fitting and the hover text find their place by binary search.
 */
#include "gui/historyplot/HistoryPlot.h"

#include <qcustomplot.h>

#include <QAction>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QStandardPaths>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "board/CommandText.h"
#include "board/Quantities.h"
#include "gui/historyplot/MarkerFolder.h"
#include "gui/historyplot/SessionBrowser.h"
#include "gui/historyplot/TraceDecimator.h"
#include "record/CsvExport.h"
#include "record/SessionFolder.h"
#include "record/SessionRecordModule.h"
#include "record/SessionRecorder.h"
#include "record/SessionTypes.h"

namespace {

// How far to either side of the mouse a marker may lie and still show its text. EventTextNear
// turns the pixels into seconds at the present zoom.
constexpr int kHoverPixels = 5;
constexpr double kFollowMargin = 0.02;  // of the span, right of the newest value

// A palette told apart with every common colour vision deficiency; no two
// quantities share a hue family, the yellow is left out for its contrast.
const QColor kBlack(0, 0, 0);
const QColor kOrange(230, 159, 0);
const QColor kSkyBlue(86, 180, 233);
const QColor kBluishGreen(0, 158, 115);
const QColor kBlue(0, 114, 178);
const QColor kVermillion(213, 94, 0);
const QColor kReddishPurple(204, 121, 167);
const QColor kGrey(110, 110, 110);

// Takes a key without the setpoint prefix; TraceFor strips it first, so a setpoint gets the colour
// of the quantity it steers. A key missing from the table is drawn grey.
QColor ColorFor(const QString& key) {
    static const QHash<QString, QColor> kColors = {
        {QStringLiteral("flow"), kBlue},
        {QStringLiteral("pressure"), kVermillion},
        {QStringLiteral("conductivity"), kBluishGreen},
        {QStringLiteral("analog1"), kBlack},
        {QStringLiteral("analog2"), kSkyBlue},
        {QStringLiteral("analog3"), kOrange},  // the nearest to the pressure: the rarest
        {QStringLiteral("gasFlow"), kReddishPurple},
    };
    return kColors.value(key, kGrey);
}

using MarkerKind = HistoryPlot::MarkerKind;

// The colours are partly transparent, the commands' the most. Command leaves the switch by break
// and shares the last return with a value outside the enum, so the function returns a colour on
// every path.
QColor MarkerColor(MarkerKind kind) {
    switch (kind) {
        case MarkerKind::Alarm:
            return QColor(kVermillion.red(), kVermillion.green(), kVermillion.blue(), 190);
        case MarkerKind::ProtocolStep:
            return QColor(kBlue.red(), kBlue.green(), kBlue.blue(), 190);
        case MarkerKind::Note:
            return QColor(kBluishGreen.red(), kBluishGreen.green(), kBluishGreen.blue(), 190);
        case MarkerKind::Connection:
            return QColor(kOrange.red(), kOrange.green(), kOrange.blue(), 190);
        case MarkerKind::Command:
            break;
    }
    return QColor(kGrey.red(), kGrey.green(), kGrey.blue(), 130);
}

QString MarkerKindName(MarkerKind kind) {
    switch (kind) {
        case MarkerKind::Command:
            return HistoryPlot::tr("Commands");
        case MarkerKind::Alarm:
            return HistoryPlot::tr("Alarms");
        case MarkerKind::ProtocolStep:
            return HistoryPlot::tr("Protocol steps");
        case MarkerKind::Note:
            return HistoryPlot::tr("Notes");
        case MarkerKind::Connection:
            return HistoryPlot::tr("Connection and record");
    }
    return {};
}

// Sorts the recorder's stored kind names into the coarser kinds of the Markers menu. An
// acknowledgement counts as an alarm, so both are shown and hidden together. A name matched by no
// test, an unknown one included, ends up under Connection and is still shown.
MarkerKind KindOf(const QString& stored) {
    if (stored == SessionEventKindName(SessionEventKind::Command))
        return MarkerKind::Command;
    if (stored == SessionEventKindName(SessionEventKind::Alarm) ||
        stored == SessionEventKindName(SessionEventKind::Acknowledge))
        return MarkerKind::Alarm;
    if (stored == SessionEventKindName(SessionEventKind::ProtocolStep) ||
        stored == SessionEventKindName(SessionEventKind::ProtocolNote))
        return MarkerKind::ProtocolStep;
    if (stored == SessionEventKindName(SessionEventKind::UserNote))
        return MarkerKind::Note;
    return MarkerKind::Connection;
}

// Digits after the point as the sensor panel shows the quantity; a key of no
// known quantity keeps six significant digits.
QString ValueText(const QString& baseKey, double v) {
    const SensorKind kind = QuantityFromKey(baseKey);
    if (kind == SensorKind::None)
        return QLocale().toString(v, 'g', 6);
    return QLocale().toString(v, 'f', QuantityOf(kind).decimals);
}

QString WithSuffix(const QString& path, const QString& suffix) {
    return path.endsWith(suffix, Qt::CaseInsensitive) ? path : path + suffix;
}

// Gives a key without the prefix back unchanged, so comparing a key with its BaseKey is also the
// test for a setpoint, used by ShownName and by the sorting in OnChunk.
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

// The sessions told apart by their line: the first solid as ever, the ones
// added dashed or dotted in turn, each quantity keeping its colour.
Qt::PenStyle SessionLineStyle(int session) {
    static const Qt::PenStyle kStyles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine,
                                           Qt::DashDotLine, Qt::DashDotDotLine};
    // Repeats after five sessions: index 0 is solid, index 1 dashed, and index 5 is solid again.
    return kStyles[session % 5];
}

// Times are seconds since the epoch, as doubles. Rounding to the nearest millisecond matters
// because the product may fall just short: 1004.9999 becomes 1005, where a plain cast would give
// 1004.
QString TimeText(double t) {
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(t * 1000.0)))
        .toString(QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

// The order of building counts. The event axis must exist before the marker graphs and cursors
// that are tied to it, and UpdateReadout comes last because it reads the cursor action, the
// cursors and the label.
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
    // The cursors' values in a table of their own: however many quantities
    // and digits, it scrolls and never widens the window.
    m_cursorTable = new QTableWidget(0, 4, this);
    m_cursorTable->setObjectName(QStringLiteral("cursorReadout"));
    m_cursorTable->setHorizontalHeaderLabels(
        {tr("Quantity"), tr("Cursor 1"), tr("Cursor 2"), tr("Difference")});
    m_cursorTable->verticalHeader()->setVisible(false);
    m_cursorTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_cursorTable->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_cursorTable->setMaximumHeight(fontMetrics().height() * 9);
    m_cursorTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_cursorTable->hide();
    layout->addWidget(m_cursorTable);
    m_readout = new QLabel(this);
    m_readout->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_readout->setWordWrap(true);
    m_readout->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(m_readout);

    bar->addAction(tr("Open session..."), this, &HistoryPlot::ShowBrowser);
    auto* quantities = new QToolButton(bar);
    quantities->setText(tr("Quantities"));
    quantities->setPopupMode(QToolButton::InstantPopup);
    m_quantityMenu = new QMenu(quantities);
    quantities->setMenu(m_quantityMenu);
    bar->addWidget(quantities);
    auto* markers = new QToolButton(bar);
    markers->setText(tr("Markers"));
    markers->setObjectName(QStringLiteral("markerFilter"));
    markers->setPopupMode(QToolButton::InstantPopup);
    auto* markerMenu = new QMenu(markers);
    for (int k = 0; k < kMarkerKindCount; ++k) {
        QAction* shown = markerMenu->addAction(MarkerKindName(MarkerKind(k)));
        shown->setCheckable(true);
        // Checked before the connect, so the slot does not run yet: it would redraw through marker
        // graphs that are made only further down.
        shown->setChecked(true);
        connect(shown, &QAction::toggled, this,
                [this, k](bool on) { SetMarkerKindShown(MarkerKind(k), on); });
    }
    markerMenu->addSection(tr("Commands from"));
    // The text of the entry is dressed up for the menu, but the slot captures the plain source
    // name, since that is what the markers carry and the filter compares. Taking the first letter
    // needs a name that is not empty.
    for (const QString& source : CommandSources()) {
        QAction* shown = markerMenu->addAction(
            source == QLatin1String("api") ? tr("API") : source.at(0).toUpper() + source.mid(1));
        shown->setCheckable(true);
        shown->setChecked(true);
        connect(shown, &QAction::toggled, this,
                [this, source](bool on) { SetCommandSourceShown(source, on); });
    }
    markers->setMenu(markerMenu);
    bar->addWidget(markers);
    m_followAction = bar->addAction(tr("Follow live"));
    m_followAction->setCheckable(true);
    m_followAction->setChecked(true);
    m_followAction->setEnabled(false);
    m_followAction->setToolTip(
        tr("Keep the newest values in sight (F); only while the session is being recorded"));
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
        ExportTo(tr("Export PNG"), tr("PNG images (*.png)"), QStringLiteral(".png"),
                 [this](const QString& path) { return ExportPng(path); });
    });
    exportMenu->addAction(tr("Visible range as PDF..."), this, [this] {
        ExportTo(tr("Export PDF"), tr("PDF files (*.pdf)"), QStringLiteral(".pdf"),
                 [this](const QString& path) { return ExportPdf(path); });
    });
    exportMenu->addAction(tr("Visible range as CSV..."), this, [this] {
        ExportTo(tr("Export CSV"), tr("CSV files (*.csv)"), QStringLiteral(".csv"),
                 [this](const QString& path) {
                     ExportCsv(path);
                     return true;  // exportFinished tells
                 });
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
    // A hidden axis fixed at 0 to 1 for everything that spans the full height: markers, command
    // bands and cursors. Being apart from the value axes, it keeps them in place when a value axis
    // is zoomed or fitted.
    m_eventAxis = m_plot->axisRect()->addAxis(QCPAxis::atRight);
    m_eventAxis->setVisible(false);
    m_eventAxis->setRange(0.0, 1.0);
    // Dragging and zooming by the plot itself act on the time axis alone. A value axis is scaled
    // by the wheel handler below or fitted by a double click.
    m_plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    m_plot->axisRect()->setRangeDrag(Qt::Horizontal);
    m_plot->axisRect()->setRangeZoom(Qt::Horizontal);
    m_plot->axisRect()->setRangeDragAxes(m_plot->xAxis, nullptr);
    m_plot->axisRect()->setRangeZoomAxes(m_plot->xAxis, nullptr);
    m_plot->setNoAntialiasingOnDrag(true);
    m_plot->legend->setVisible(true);
    m_plot->legend->setFont(font());
    m_plot->legend->setSelectableParts(QCPLegend::spNone);
    m_plot->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignLeft | Qt::AlignTop);
    connect(m_plot, &QCustomPlot::legendClick, this,
            [this](QCPLegend* legend, QCPAbstractLegendItem* item, QMouseEvent*) {
                OnLegendClick(legend, item);
            });
    // The liquid flow, the quantity most watched, is drawn over the others.
    m_plot->addLayer(QStringLiteral("front"), m_plot->layer(QStringLiteral("main")),
                     QCustomPlot::limAbove);
    for (int k = 0; k < kMarkerKindCount; ++k) {
        QCPGraph* graph = m_plot->addGraph(m_plot->xAxis, m_eventAxis);
        // An impulse is a vertical line from zero to the point's value, so a point of value 1.0 on
        // the event axis runs from the foot to the top. There is one graph per kind, at the index
        // of its enum value, and RedrawMarkers refills them.
        graph->setLineStyle(QCPGraph::lsImpulse);
        graph->setPen(QPen(MarkerColor(MarkerKind(k)), 1));
        graph->removeFromLegend();
        m_markerGraphs[k] = graph;
    }

    for (int i = 0; i < 2; ++i) {
        m_cursor[i] = new QCPItemStraightLine(m_plot);
        m_cursor[i]->setPen(
            QPen(i == 0 ? QColor(0, 130, 0) : QColor(160, 0, 160), 1, Qt::DashLine));
        m_cursor[i]->setVisible(false);
        // Both points of a cursor get the same time and the heights 0 and 1 on the event axis,
        // which makes the line vertical whatever the value axes show.
        for (QCPItemPosition* p : {m_cursor[i]->point1, m_cursor[i]->point2})
            p->setAxes(m_plot->xAxis, m_eventAxis);
    }

    // Whatever moves the time range, be it a drag, the wheel, a key or following, comes through
    // here, since the graphs hold only the data for the range last drawn. Redraw does not set the
    // range itself, so this cannot loop.
    connect(m_plot->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this] { Redraw(); });
    connect(m_plot, &QCustomPlot::mousePress, this, [this](QMouseEvent* event) {
        if (m_plot->legend->selectTest(event->position(), false) >= 0)
            return;  // a click on the legend toggles a trace, nothing else
        if (m_cursorAction->isChecked()) {
            // The right button sets the second cursor and whichever other button the first.
            // Dragging is switched off while the cursors are on, so a press does not also move the
            // view.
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
                // One notch of a common wheel is 120 units: turned forward it scales the range by
                // 0.85, turned back by 1/0.85, about 1.18. Scaling around the value under the
                // mouse keeps that value in its place.
                const double factor = std::pow(0.85, event->angleDelta().y() / 120.0);
                axis->scaleRange(factor, axis->pixelToCoord(pos.y()));
                m_plot->replot();
                return;
            }
        }
        // The plot's own range zoom scales the time; all that is left to do here is to end
        // following, or the next chunk would move the view back to the end.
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
        // With a button held the text is empty, which hides the tip for as long as the view is
        // dragged.
        const QString text = event->buttons() == Qt::NoButton
                                 ? EventTextNear(int(event->position().x()))
                                 : QString();
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(event->globalPosition().toPoint(), text, m_plot);
    });

    m_thread.setObjectName(QStringLiteral("history reader"));
    m_thread.start();
    m_poll.setInterval(500);
    // Single shot: OnChunk starts it again after applying a chunk, so the pause is counted from
    // the last chunk and a slow read is not overtaken by a fixed beat.
    m_poll.setSingleShot(true);
    connect(&m_poll, &QTimer::timeout, this, &HistoryPlot::PollNow);
    UpdateReadout();
}

// The thread must have ended before its QThread member is destroyed. The wait lasts until a read
// in progress is done; the readers are then deleted through the thread's finished signal,
// connected in StartReading.
HistoryPlot::~HistoryPlot() {
    m_thread.quit();
    m_thread.wait();
}

// Uses the chooseFile function when one is set and the system's dialog otherwise. The dialog
// starts at the suggestion, or in the data folder when there is none, and an empty result means
// that the user cancelled.
QString HistoryPlot::ChooseFile(const QString& caption, const QString& filter, bool save,
                                const QString& suggested) {
    const QString start = suggested.isEmpty() ? m_dataFolder : suggested;
    if (chooseFile)
        return chooseFile(caption, filter, save, start);
    return save ? QFileDialog::getSaveFileName(this, caption, start, filter)
                : QFileDialog::getOpenFileName(this, caption, start, filter);
}

// Runs the steps common to the exports: ask for a path, complete its suffix, remember the folder,
// write. A name "run" becomes "run.png" while "run.PNG" stays as it is. The folder is remembered
// before writing, so it is also the next suggestion after a failed attempt. A false result from
// write leads to the message.
void HistoryPlot::ExportTo(const QString& caption, const QString& filter, const QString& suffix,
                           const std::function<bool(const QString&)>& write) {
    QString path = ChooseFile(caption, filter, true, SuggestedExportPath(suffix));
    if (path.isEmpty())
        return;
    path = WithSuffix(path, suffix);
    m_exportFolder = QFileInfo(path).absolutePath();
    if (!write(path))
        ShowMessage(tr("%1 could not be written. Choose another file.").arg(path));
}

// Built from the start of the first session in local time, for example
// session-2024-03-05-141500.csv. Without a session the result is empty, which makes ChooseFile
// fall back to the data folder.
QString HistoryPlot::SuggestedExportPath(const QString& suffix) const {
    if (m_path.isEmpty())
        return {};
    // Where the last export went; else the documents, not the data folder,
    // whose sessions the size limit may delete.
    const QString folder =
        !m_exportFolder.isEmpty()
            ? m_exportFolder
            : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(m_startT * 1000.0)));
    return folder + QStringLiteral("/session-") +
           start.toString(QStringLiteral("yyyy-MM-dd-HHmmss")) + suffix;
}

void HistoryPlot::ShowBrowser() {
    auto* browser = static_cast<SessionBrowser*>(Browser());
    browser->show();
    browser->raise();
    browser->activateWindow();
    browser->FocusFilter();
}

// Makes the browser on the first call and keeps it as a child of this widget. The folder is set on
// every call, so a data folder changed in between is picked up.
QWidget* HistoryPlot::Browser() {
    if (m_browser == nullptr) {
        auto* browser = new SessionBrowser(this);
        browser->chooseFile = [this](const QString& folder) {
            return ChooseFile(tr("Open session"),
                              tr("Sessions (*%1)").arg(QLatin1String(SessionFolder::kSuffix)),
                              false, folder);
        };
        connect(browser, &SessionBrowser::sessionsChosen, this, [this](const QStringList& paths) {
            // Of several chosen files the first replaces what is shown and the rest are laid over
            // it, in the order given.
            for (qsizetype i = 0; i < paths.size(); ++i) {
                if (i == 0)
                    OpenSession(paths[i]);
                else
                    AddSession(paths[i]);
            }
        });
        connect(browser, &SessionBrowser::sessionsAdded, this, [this](const QStringList& paths) {
            for (const QString& path : paths)
                AddSession(path);
        });
        m_browser = browser;
    }
    auto* browser = static_cast<SessionBrowser*>(m_browser);
    const QString folder = m_dataFolder.isEmpty() ? SessionFolder::ChosenPath() : m_dataFolder;
    browser->SetFolder(folder);
    return browser;
}

// Replaces everything shown by one session. The cursor offsets come first, while m_startT still
// belongs to the old session; then the sessions, the traces with their graphs and menu entries,
// and the axes are cleared, graphs before the axes they are drawn on. Reading starts last, on an
// empty plot.
void HistoryPlot::OpenSession(const QString& path) {
    // The cursors keep their place from the start in the next session.
    for (int i = 0; i < 2; ++i)
        m_cursorOffset[i] = m_cursor[i]->point1->key() - m_startT;
    // The new start time is known only when the first chunk arrives, so OnChunk places the
    // cursors. A cursor 30 s after a start at 1000 then stands at 5030 for a session that starts
    // at 5000.
    m_cursorsPending = m_cursorSet[0] || m_cursorSet[1];
    // Chunks of the files shown until now, still on their way, find no
    // session of their generation and are dropped.
    for (const Shown& session : m_sessions) {
        // The reader lives on the other thread, and deleteLater leaves the deletion to that
        // thread's event loop, so it comes after a read in progress and not in the middle of it.
        if (session.tail)
            session.tail->deleteLater();
    }
    m_sessions.clear();
    m_path = path;
    SetLive(false);  // until the file tells
    // Left standing until a chunk has brought samples, since there is no range to fit before that.
    m_fitPending = true;
    m_events.clear();
    for (Trace& trace : m_traces) {
        m_plot->removeGraph(trace.graph);
        delete trace.toggle;
    }
    // The keys in m_order are looked up in m_traces by index, which would make an empty trace for
    // a missing key, so the two must be cleared together.
    m_traces.clear();
    m_order.clear();
    // The plot's two built-in value axes are hidden and used again, the added ones removed. With
    // m_axes empty, AxisFor starts over on the left.
    for (QCPAxis* axis : m_axes) {
        if (axis == m_plot->yAxis || axis == m_plot->yAxis2)
            axis->setVisible(false);
        else
            m_plot->axisRect()->removeAxis(axis);
    }
    m_axes.clear();
    m_message.clear();
    StartReading(path);
}

void HistoryPlot::AddSession(const QString& path) {
    // A single session without a path holds samples from AppendSamples and no file; it gives way
    // to the file instead of standing beside it.
    if (m_sessions.empty() || (m_sessions.size() == 1 && m_sessions.front().path.isEmpty())) {
        OpenSession(path);
        return;
    }
    // Compared as absolute paths, so a file named once relatively and once in full is still added
    // only once.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (const Shown& session : m_sessions) {
        if (!session.path.isEmpty() && QFileInfo(session.path).absoluteFilePath() == absolute)
            return;
    }
    m_fitPending = true;  // everything shown in view, the new session too
    m_message.clear();
    StartReading(path);
    UpdateTraceNames();  // named by board from now on
}

// Adds the session to the list and lets its reader open the file on the reader thread. The
// generation number is new for each call and comes back in the chunks; it tells them apart from
// those of a session closed meanwhile, even of the same file.
void HistoryPlot::StartReading(const QString& path) {
    Shown session;
    session.path = path;
    session.generation = ++m_generation;
    // Set from the start, so PollNow leaves the session alone until its first chunk has arrived.
    session.reading = true;
    // Made without a parent, as an object with one cannot be moved to another thread. OpenSession
    // deletes it, or the end of the thread does. The queued connection below brings its chunks to
    // this widget's thread, where the traces may be changed.
    session.tail = new SessionTail;
    session.tail->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, session.tail, &QObject::deleteLater);
    connect(session.tail, &SessionTail::chunkRead, this, &HistoryPlot::OnChunk,
            Qt::QueuedConnection);
    m_sessions.push_back(session);
    UpdateTitle();
    QMetaObject::invokeMethod(
        session.tail,
        [tail = session.tail, path, generation = session.generation] {
            tail->Open(path, generation);
        },
        Qt::QueuedConnection);
}

QStringList HistoryPlot::SessionPaths() const {
    QStringList paths;
    for (const Shown& session : m_sessions)
        paths << session.path;
    return paths;
}

// The first session's traces go by the bare quantity key, the others' carry the index: "flow" for
// session 0, "flow@2" for session 2. A caller that knows only quantities thus reaches the first
// session.
QString HistoryPlot::TraceKey(int session, const QString& quantity) {
    return session == 0 ? quantity : quantity + QLatin1Char('@') + QString::number(session);
}

// Until a chunk has told the board's name, the file's base name stands in for it. If two sessions
// come out with the same name, both get their start time added, since the test is made from either
// side. An index out of range gives an empty text.
QString HistoryPlot::BoardOf(int session) const {
    if (session < 0 || session >= SessionCount())
        return {};
    auto named = [this](int s) {
        const Shown& shown = m_sessions[size_t(s)];
        return !shown.board.isEmpty() ? shown.board : QFileInfo(shown.path).completeBaseName();
    };
    const QString name = named(session);
    for (int other = 0; other < SessionCount(); ++other) {
        if (other != session && named(other) == name) {
            const double startT = m_sessions[size_t(session)].startT;
            return name + QStringLiteral(" (") +
                   QDateTime::fromMSecsSinceEpoch(qint64(std::llround(startT * 1000.0)))
                       .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                   QLatin1Char(')');
        }
    }
    return name;
}

void HistoryPlot::UpdateTitle() {
    if (m_sessions.size() <= 1) {
        setWindowTitle(tr("History - %1").arg(QFileInfo(m_path).fileName()));
        return;
    }
    QStringList boards;
    for (int s = 0; s < SessionCount(); ++s)
        boards << BoardOf(s);
    setWindowTitle(tr("History - %1").arg(boards.join(QStringLiteral(", "))));
}

void HistoryPlot::PollNow() {
    // A session its writer closed has nothing more to read.
    for (Shown& session : m_sessions) {
        // At most one read per session is under way: the flag is set here and cleared by OnChunk.
        // Sessions made by AppendSamples have no reader and are passed over.
        if (session.reading || !session.tail || session.ended)
            continue;
        session.reading = true;
        QMetaObject::invokeMethod(
            session.tail, [tail = session.tail] { tail->ReadMore(); }, Qt::QueuedConnection);
    }
}

// Applies one chunk on the GUI thread: first the state of the session, its start, board and
// whether it is live, then samples, then events, and last the view. The order matters, as the view
// is fitted or moved by the samples just added.
void HistoryPlot::OnChunk(SessionChunkPtr chunk) {
    const auto shown = std::find_if(m_sessions.begin(), m_sessions.end(), [&chunk](const Shown& s) {
        return s.generation == chunk->generation;
    });
    if (shown == m_sessions.end())
        return;
    const int which = int(shown - m_sessions.begin());
    Shown& session = *shown;
    session.reading = false;
    // After an error nothing of the chunk is applied and it does not start the poll timer; the
    // traces read until then stay in the plot.
    if (!chunk->error.isEmpty()) {
        ShowMessage(chunk->error);
        return;
    }
    session.startT = chunk->startT;
    // The first session's start is the zero point for the cursor offsets and for the range given
    // to the CSV export.
    if (which == 0)
        m_startT = chunk->startT;
    session.ended = chunk->ended;
    if (!chunk->board.isEmpty() && chunk->board != session.board) {
        session.board = chunk->board;
        UpdateTraceNames();
        UpdateTitle();
    }
    // A file being written has its writer's lock beside it until it ends.
    const bool wasLive = m_live;
    session.live = !session.ended && !session.path.isEmpty() &&
                   QFileInfo::exists(session.path + QLatin1String(SessionFolder::kLockSuffix));
    SetLive(
        std::any_of(m_sessions.cbegin(), m_sessions.cend(), [](const Shown& s) { return s.live; }));
    // Only a session's first chunk may switch following on, and only when nothing shown was live
    // before; otherwise each poll would undo the user's choice to stop following.
    if (chunk->first && m_live && !wasLive)
        SetFollow(true);  // a live session opens following
    if (m_cursorsPending && which == 0) {
        m_cursorsPending = false;
        for (int i = 0; i < 2; ++i) {
            if (m_cursorSet[i])
                SetCursor(i, m_startT + m_cursorOffset[i]);
        }
    }
    // In the quantities' own order, so flow takes the left axis and pressure the right.
    QStringList keys = chunk->series.keys();
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        const auto rank = [](const QString& key) {
            const int kind = static_cast<int>(QuantityFromKey(BaseKey(key)));
            // Pairs compare the quantity first, then false before true, so a quantity comes before
            // its own setpoint. An unknown key has kind 0, which would put it first; it takes the
            // rank kSensorKindCount instead. Equal ranks are settled by the key's text.
            return std::pair(kind == 0 ? kSensorKindCount : kind, key != BaseKey(key));
        };
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    for (const QString& key : keys) {
        const auto it = chunk->series.constFind(key);
        Trace& trace = TraceFor(which, it.key(), it.value().unit);
        // Rows come in the order written, which is the time order but for a
        // caller's stray clock; such a chunk is merged in by sorting.
        const bool ordered =
            trace.t.isEmpty() || it.value().t.isEmpty() || it.value().t.first() >= trace.t.last();
        trace.t += it.value().t;
        trace.v += it.value().v;
        // Two cases need sorting: the chunk starts before the last time held, such as 9.5 after
        // 10.0, or is out of order in itself. The common case is a plain append.
        if (!ordered || !std::is_sorted(it.value().t.cbegin(), it.value().t.cend())) {
            // Sorting a list of indices and applying it to both arrays keeps every time with its
            // value. The sort is stable, so samples of equal time stay in the order written.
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
    // Events are recognised by comparing text, so these must match the recorded wording exactly.
    // They are built once, and the text of a default Verdict is the mark of an accepted command.
    static const QString kStart = CommandText({BoardCommand::Op::StartRegulation});
    static const QString kStop = CommandText({BoardCommand::Op::StopRegulation});
    static const QString kAllOff = CommandText({BoardCommand::Op::AllOff});
    static const QString kAllowed = RecordedVerdictText(Verdict{});
    for (const SessionChunk::Event& e : chunk->events) {
        QString text = TimeText(e.t) + QLatin1Char(' ') + e.kind + QStringLiteral(" (") + e.source +
                       QStringLiteral("): ") + e.text;
        if (!e.verdict.isEmpty())
            text += QStringLiteral(" - ") + e.verdict;
        const MarkerKind kind = KindOf(e.kind);
        // The upper bound puts an event behind those of the same time, which keeps them in the
        // order of arrival and the list sorted for RedrawMarkers and EventTextNear.
        const auto at = std::upper_bound(m_events.begin(), m_events.end(), e.t,
                                         [](double t, const Marker& m) { return t < m.t; });
        // Of the source only the part before the first colon is kept for the filter, so "api:x" is
        // shown and hidden with "api". The full source stays in the text.
        m_events.insert(at,
                        Marker{e.t, which, kind, e.source.section(QLatin1Char(':'), 0, 0), text});
        // The regulation runs from an accepted start to a stop, an all off,
        // or the loss of the board.
        std::optional<RegulationChange::What> change;
        // A command refused by the board's rules did not change the regulation, so its verdict
        // must equal the accepted one before the text is looked at.
        if (kind == MarkerKind::Command && e.verdict == kAllowed) {
            if (e.text == kStart)
                change = RegulationChange::Start;
            else if (e.text == kStop)
                change = RegulationChange::Stop;
            else if (e.text == kAllOff)
                change = RegulationChange::End;
        } else if (e.kind == SessionEventKindName(SessionEventKind::Loss) ||
                   e.kind == SessionEventKindName(SessionEventKind::Disconnect)) {
            change = RegulationChange::End;
        }
        if (change) {
            QVector<RegulationChange>& regulation = session.regulation;
            const auto where =
                std::upper_bound(regulation.begin(), regulation.end(), e.t,
                                 [](double t, const RegulationChange& c) { return t < c.t; });
            regulation.insert(where, RegulationChange{e.t, *change});
        }
    }
    // A pending fit takes precedence over following, once: it sets the span, and later chunks then
    // move that span along with the newest value.
    if (m_fitPending && !m_traces.isEmpty()) {
        m_fitPending = false;
        FitAll();
    } else if (m_follow) {
        FollowEnd();
    }
    // Needed even after the range was set above: an unchanged range sends no signal, yet the new
    // samples must reach the graphs.
    Redraw();
    UpdateReadout();
    if (!session.ended)
        m_poll.start();
    emit chunkApplied();
}

// Wraps the samples in a chunk for the first session and sends it through OnChunk, so they are
// sorted, named and drawn like samples from a file. The two arrays must have the same length, as
// they are paired by index.
void HistoryPlot::AppendSamples(const QString& key, const QString& unit, const QVector<double>& t,
                                const QVector<double>& v) {
    if (m_sessions.empty()) {
        // Samples without a file: a session of their own, never read.
        Shown session;
        session.generation = ++m_generation;
        m_sessions.push_back(session);
    }
    Shown& first = m_sessions.front();
    auto chunk = std::make_shared<SessionChunk>();
    chunk->generation = first.generation;
    chunk->startT = m_startT;
    chunk->ended = true;  // nothing to poll
    chunk->series.insert(key, SessionChunk::Series{unit, t, v});
    // OnChunk clears the flag, but this chunk did not come from the reader. Without putting the
    // old value back, a read still under way would be forgotten and PollNow could ask for a second
    // one.
    const bool reading = first.reading;
    OnChunk(chunk);
    m_sessions.front().reading = reading;
}

// Finds the trace or makes it with its graph, axis and menu entry. The unit given first decides
// the axis; on later calls the unit is not looked at again.
HistoryPlot::Trace& HistoryPlot::TraceFor(int session, const QString& quantity,
                                          const QString& unit) {
    const QString key = TraceKey(session, quantity);
    auto it = m_traces.find(key);
    if (it != m_traces.end())
        return *it;
    Trace& trace = m_traces[key];
    trace.key = key;
    trace.quantity = quantity;
    trace.session = session;
    trace.unit = unit;
    trace.setpoint = quantity.startsWith(QLatin1String(kSetpointKeyPrefix));
    trace.axis = AxisFor(unit);
    trace.graph = m_plot->addGraph(m_plot->xAxis, trace.axis);
    // Tested on the base key, so the setpoint of the liquid flow goes to the front layer with the
    // flow itself.
    const bool front = BaseKey(quantity) == QuantityKey(SensorKind::LiquidFlow);
    if (front)
        trace.graph->setLayer(QStringLiteral("front"));
    // A wider pen would cost a replot many times over on a dense trace.
    QPen pen(ColorFor(BaseKey(quantity)), trace.setpoint ? 1.5 : 1.0);
    pen.setStyle(SessionLineStyle(session));
    if (trace.setpoint) {
        // A target holds until the next one: drawn as steps, dashed.
        pen.setStyle(Qt::DashLine);
        // Each step keeps the value of its left point up to the next one, which is how a target
        // applies.
        trace.graph->setLineStyle(QCPGraph::lsStepLeft);
    }
    trace.graph->setPen(pen);
    trace.graph->setAdaptiveSampling(false);  // done here, per pixel column
    trace.graph->setName(TraceName(trace));
    trace.toggle = m_quantityMenu->addAction(trace.graph->name());
    trace.toggle->setCheckable(true);
    // Checked before the connect, as a new graph is visible already and SetQuantityVisible has
    // nothing to do.
    trace.toggle->setChecked(true);
    connect(trace.toggle, &QAction::toggled, this,
            [this, key](bool on) { SetQuantityVisible(key, on); });
    // Added before the labels are made, since UpdateAxisLabels walks m_order and would not name
    // this trace otherwise.
    m_order.append(key);
    UpdateAxisLabels();
    return trace;
}

QString HistoryPlot::RowName(const Trace& trace) const {
    const QString name = ShownName(trace.quantity);
    return m_sessions.size() > 1 ? BoardOf(trace.session) + QStringLiteral(": ") + name : name;
}

QString HistoryPlot::TraceName(const Trace& trace) const {
    const QString name = RowName(trace);
    return trace.unit.isEmpty() ? name
                                : name + QStringLiteral(" [") + trace.unit + QLatin1Char(']');
}

void HistoryPlot::UpdateTraceNames() {
    for (Trace& trace : m_traces) {
        trace.graph->setName(TraceName(trace));
        trace.toggle->setText(trace.graph->name());
    }
    UpdateReadout();
}

QCPAxis* HistoryPlot::AxisFor(const QString& unit) {
    if (QCPAxis* axis = m_axes.value(unit))
        return axis;
    // The first unit on the left, the second on the right, then outwards in turn.
    QCPAxis* axis = nullptr;
    // The number of units so far chooses the side: with two axes in use the third unit goes left,
    // with three the fourth goes right. Traces of the same unit share one axis and so one scale,
    // across sessions too.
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
                names << ShownName(trace.quantity);
        }
        // An axis whose traces are all hidden, or which has only setpoints, would have no name. It
        // is named after all its traces then, a setpoint by the quantity it steers.
        if (names.isEmpty()) {
            for (const QString& key : m_order) {
                if (m_traces[key].axis == it.value())
                    names << ShownName(BaseKey(m_traces[key].quantity));
            }
        }
        // The same quantity from several sessions would otherwise be named once for each.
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

QCPGraph* HistoryPlot::GraphOf(const QString& key) const {
    const auto it = m_traces.constFind(key);
    return it == m_traces.cend() ? nullptr : it->graph;
}

QStringList HistoryPlot::CommandSources() {
    QStringList sources;
    // These names are both the menu's entries and the keys of the filter. A source missing from
    // this list gets no entry in the menu.
    for (CommandSource source :
         {CommandSource::Manual, CommandSource::Timer, CommandSource::Regulation,
          CommandSource::Protocol, CommandSource::Api, CommandSource::Safety})
        sources << SessionRecorder::SourceName(source);
    return sources;
}

void HistoryPlot::SetMarkerKindShown(MarkerKind kind, bool shown) {
    m_kindShown[int(kind)] = shown;
    Redraw();
}

// The hidden sources are stored, not the shown ones, so a source never mentioned here counts as
// shown.
void HistoryPlot::SetCommandSourceShown(const QString& source, bool shown) {
    if (shown)
        m_hiddenSources.remove(source);
    else
        m_hiddenSources.insert(source);
    Redraw();
}

// The source filter touches commands alone: an alarm or a note stays in sight even when commands
// from its source are hidden.
bool HistoryPlot::MarkerShown(const Marker& marker) const {
    return m_kindShown[int(marker.kind)] &&
           (marker.kind != MarkerKind::Command || !m_hiddenSources.contains(marker.source));
}

// Counts what the last RedrawMarkers put in the graphs: markers standing alone in the visible
// range. Commands folded into a band are not among them.
qsizetype HistoryPlot::SingleMarkerCount() const {
    qsizetype n = 0;
    for (const QCPGraph* graph : m_markerGraphs)
        n += graph->data()->size();
    return n;
}

// Builds the markers anew for the visible range. Folding works on pixels, so the same commands may
// form one band when zoomed out and stand singly when zoomed in; that is why it runs again with
// each redraw.
void HistoryPlot::RedrawMarkers() {
    for (QCPGraph* graph : m_markerGraphs)
        graph->data()->clear();
    m_bands.clear();
    const QCPRange x = m_plot->xAxis->range();
    const auto from = std::lower_bound(m_events.cbegin(), m_events.cend(), x.lower,
                                       [](const Marker& m, double t) { return m.t < t; });
    const auto to = std::upper_bound(m_events.cbegin(), m_events.cend(), x.upper,
                                     [](double t, const Marker& m) { return t < m.t; });
    // Commands fold, other markers stay alone: an alarm is never hidden in a band.
    QVector<double> commandT, commandPx;
    for (auto it = from; it != to; ++it) {
        if (!MarkerShown(*it))
            continue;
        if (it->kind == MarkerKind::Command) {
            commandT.append(it->t);
            commandPx.append(m_plot->xAxis->coordToPixel(it->t));
        } else {
            m_markerGraphs[int(it->kind)]->addData(it->t, 1.0);
        }
    }
    // Run indices count into commandPx, and commandT is filled in step with it, so they give the
    // times as well. A run with first 4 and count 3 becomes a band from commandT[4] to
    // commandT[6].
    for (const MarkerFolder::Run& run : MarkerFolder::Fold(commandPx, kFoldPixels)) {
        if (run.count == 1)
            m_markerGraphs[int(MarkerKind::Command)]->addData(commandT[run.first], 1.0);
        else
            m_bands.append(
                Band{commandT[run.first], commandT[run.first + run.count - 1], run.count});
    }
    // Rectangles and labels are made only when there are more bands than ever before. The loop
    // below hides those left over, so they are used again instead of being made at every redraw.
    while (m_bandRects.size() < m_bands.size()) {
        auto* rect = new QCPItemRect(m_plot);
        rect->setPen(QPen(MarkerColor(MarkerKind::Command), 1));
        QColor fill = MarkerColor(MarkerKind::Command);
        fill.setAlpha(45);
        rect->setBrush(fill);
        auto* label = new QCPItemText(m_plot);
        // At the foot: the legend takes the top left corner.
        label->setPositionAlignment(Qt::AlignHCenter | Qt::AlignBottom);
        label->setColor(kGrey.darker(130));
        label->setFont(font());
        for (QCPItemPosition* p : {rect->topLeft, rect->bottomRight, label->position})
            p->setAxes(m_plot->xAxis, m_eventAxis);
        m_bandRects.append(rect);
        m_bandLabels.append(label);
    }
    for (qsizetype i = 0; i < m_bandRects.size(); ++i) {
        const bool used = i < m_bands.size();
        m_bandRects[i]->setVisible(used);
        m_bandLabels[i]->setVisible(used);
        if (!used)
            continue;
        const Band& band = m_bands[i];
        // From 1.0 down to 0.0 on the event axis, which is the full height of the plot.
        m_bandRects[i]->topLeft->setCoords(band.from, 1.0);
        m_bandRects[i]->bottomRight->setCoords(band.to, 0.0);
        m_bandLabels[i]->position->setCoords((band.from + band.to) / 2.0, 0.0);
        m_bandLabels[i]->setText(tr("%1 commands").arg(band.count));
    }
}

void HistoryPlot::SetLive(bool live) {
    m_live = live;
    m_followAction->setEnabled(live);
    if (!live)
        SetFollow(false);
}

// The one place that changes m_follow, reached from the button, the keys, the mouse and SetLive.
// Following needs a live session: a request to switch it on without one is treated as off.
void HistoryPlot::SetFollow(bool follow) {
    follow = follow && m_live;
    if (m_follow == follow) {
        // The state is right already, but the button may not be, for instance when a refused
        // request came from its own click. It is set back with signals blocked, or the change
        // would call this method again.
        if (m_followAction->isChecked() != follow) {
            const QSignalBlocker block(m_followAction);
            m_followAction->setChecked(follow);
        }
        return;
    }
    m_follow = follow;
    const QSignalBlocker block(m_followAction);
    m_followAction->setChecked(follow);
    if (follow) {
        FollowEnd();
        m_plot->replot();
    }
}

// Moves the range to the newest sample and keeps its span. Hidden traces count too. Without
// samples the range stays as it is.
void HistoryPlot::FollowEnd() {
    double newest = -std::numeric_limits<double>::infinity();
    for (const Trace& trace : m_traces) {
        if (!trace.t.isEmpty())
            newest = std::max(newest, trace.t.last());
    }
    if (!std::isfinite(newest))
        return;
    const double span = m_plot->xAxis->range().size();
    // With a span of 100 s and the newest value at 1000, the range becomes 902 to 1002: 98 s of
    // history and 2 s of room on the right.
    m_plot->xAxis->setRange(newest - span * (1.0 - kFollowMargin), newest + span * kFollowMargin);
}

double HistoryPlot::TimeFrom() const {
    return m_plot->xAxis->range().lower;
}

double HistoryPlot::TimeTo() const {
    return m_plot->xAxis->range().upper;
}

// Leaves following as it is, so with a live session followed the next chunk takes the range to the
// end again.
void HistoryPlot::SetTimeRange(double from, double to) {
    m_plot->xAxis->setRange(from, to);
    m_plot->replot();
}

// Fits the time to all traces, hidden ones included, and then each value axis to its visible
// traces in that range. The time must come first, as FitValueAxis reads only the values in view.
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
        // A range needs some width: a single sample at 500 gives 500 to 501, and with the margin
        // 501.02. The margin is added on the right only.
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
            // A NaN compares as false in min and max, so it is passed over and does not spoil the
            // range.
            lo = std::min(lo, trace.v[i]);
            hi = std::max(hi, trace.v[i]);
        }
    }
    if (!std::isfinite(lo))
        return;
    // Five percent of the spread at either end. A flat line has no spread and gets a tenth of its
    // value, but at least 1: a constant 50 is shown from 45 to 55, a constant 0 from -1 to 1. With
    // nothing in view the axis was left alone above.
    const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(1.0, std::abs(hi) * 0.1);
    axis->setRange(lo - pad, hi + pad);
}

// Refills the graphs for the visible range from the full arrays, which stay untouched. Cost
// therefore follows the width of the plot more than the length of the record. The replot is
// queued, so several calls in a row end in one drawing.
void HistoryPlot::Redraw() {
    const QCPRange x = m_plot->xAxis->range();
    // The width may be zero before the widget is laid out; the decimator is then still given one
    // column.
    const int columns = std::max(1, m_plot->axisRect()->width());
    QVector<double> t, v;
    // A setpoint holds to the newest value of its own session.
    std::vector<double> newest(m_sessions.size(), -std::numeric_limits<double>::infinity());
    for (const Trace& trace : m_traces) {
        if (!trace.t.isEmpty() && size_t(trace.session) < newest.size())
            newest[size_t(trace.session)] = std::max(newest[size_t(trace.session)], trace.t.last());
    }
    for (Trace& trace : m_traces) {
        // A hidden graph keeps its old points; SetQuantityVisible redraws when it is shown again.
        if (!trace.graph->visible())
            continue;
        if (trace.setpoint) {
            // Few points, and steps must keep every change.
            t = SetpointSteps(trace, newest[size_t(trace.session)], &v);
            // The last argument says the points are sorted and spares the plot a sort. Here the
            // order among equal times matters too: the NaN that ends a span shares its time with
            // the last held value and must come after it.
            trace.graph->setData(t, v, true);
            continue;
        }
        TraceDecimator::Decimate(trace.t, trace.v, x.lower, x.upper, columns, t, v);
        trace.graph->setData(t, v, true);
    }
    RedrawMarkers();
    m_plot->replot(QCustomPlot::rpQueuedReplot);
}

// Turns the recorded targets into steps drawn only while the regulation ran. Take targets 5 at 10
// s and 8 at 60 s, a stop at 20, a start at 50 and the newest value at 100: the result is 5 from
// 10 to 20, a gap, 5 from 50 to 60 and 8 from 60 to 100.
QVector<double> HistoryPlot::SetpointSteps(const Trace& trace, double newest,
                                           QVector<double>* values) const {
    QVector<double> t;
    values->clear();
    if (trace.t.isEmpty())
        return t;
    newest = std::max(newest, trace.t.last());
    // Spans of the regulation. A record that begins with a stop (or an all
    // off, or no change at all) met a regulation already running, started
    // before the connection: the targets apply from the start until then.
    QVector<std::pair<double, double>> spans;
    const QVector<RegulationChange>& regulation = m_sessions[size_t(trace.session)].regulation;
    // A second start while running, or a second stop while stopped, changes nothing in the loop
    // below. Stop and End both close the span.
    bool on = regulation.isEmpty() || regulation.first().what != RegulationChange::Start;
    double since = -std::numeric_limits<double>::infinity();
    for (const RegulationChange& c : regulation) {
        if (c.what == RegulationChange::Start && !on) {
            on = true;
            since = c.t;
        } else if (c.what != RegulationChange::Start && on) {
            on = false;
            spans.append({since, c.t});
        }
    }
    if (on)
        spans.append({since, newest});
    // Each span: the target in force at its start, the changes within, the
    // last one held to its end, then a gap.
    for (const auto& [from, to] : spans) {
        const qsizetype before = t.size();
        auto it = std::upper_bound(trace.t.cbegin(), trace.t.cend(), from);
        // The element before the upper bound is the last target set at or before the span's start,
        // so a target chosen while the regulation was off applies from the moment it starts.
        if (it != trace.t.cbegin()) {
            t.append(std::max(from, trace.t.first()));
            values->append(trace.v[it - trace.t.cbegin() - 1]);
        }
        for (; it != trace.t.cend() && *it <= to; ++it) {
            t.append(*it);
            values->append(trace.v[it - trace.t.cbegin()]);
        }
        // No target was set by the end of this span, so there is nothing to draw and no value for
        // the lines below to hold.
        if (t.size() == before)
            continue;
        if (to > t.last()) {
            t.append(to);
            values->append(values->last());
        }
        // The plot breaks a line at a NaN, which keeps one span from being joined to the next.
        t.append(to);
        values->append(std::numeric_limits<double>::quiet_NaN());
    }
    return t;
}

// In the order the traces were first seen, which is also the order of the rows in the cursor
// table. Keys of added sessions carry their index.
QStringList HistoryPlot::Quantities() const {
    return m_order;
}

qsizetype HistoryPlot::PointCount(const QString& key) const {
    const auto it = m_traces.constFind(key);
    return it == m_traces.cend() ? 0 : it->t.size();
}

// Shared by the menu and the legend click, so it brings graph, legend entry, menu entry and axis
// into step. An unknown key is ignored.
void HistoryPlot::SetQuantityVisible(const QString& key, bool visible) {
    auto it = m_traces.find(key);
    if (it == m_traces.end())
        return;
    it->graph->setVisible(visible);
    // A hidden trace stays in the legend, greyed, to be shown again by a click.
    if (QCPPlottableLegendItem* entry = m_plot->legend->itemWithPlottable(it->graph))
        entry->setTextColor(visible ? QColor(Qt::black) : QColor(Qt::gray));
    if (it->toggle->isChecked() != visible) {
        // The menu entry's toggled signal leads back to this method; blocked, it cannot call it a
        // second time.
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
    // Needed for a trace shown again, whose points were not refreshed while it was hidden.
    Redraw();
}

// Called by the button and directly, so the button is brought into step first; UpdateReadout looks
// at it to decide whether to fill the table. Dragging goes off with the cursors on, because a
// press then places a cursor. A cursor never placed stays hidden.
void HistoryPlot::SetCursorsEnabled(bool enabled) {
    if (m_cursorAction->isChecked() != enabled) {
        const QSignalBlocker block(m_cursorAction);
        m_cursorAction->setChecked(enabled);
    }
    m_plot->setInteraction(QCP::iRangeDrag, !enabled);
    for (int i = 0; i < 2; ++i)
        m_cursor[i]->setVisible(enabled && m_cursorSet[i]);
    m_cursorTable->setVisible(enabled);
    UpdateReadout();
    m_plot->replot();
}

// Takes 0 or 1 and ignores other numbers. A cursor placed while the cursors are off is remembered
// and appears when they are switched on. The plot is not redrawn here; that is left to the caller.
void HistoryPlot::SetCursor(int which, double t) {
    if (which < 0 || which > 1)
        return;
    m_cursorSet[which] = true;
    m_cursor[which]->point1->setCoords(t, 0.0);
    m_cursor[which]->point2->setCoords(t, 1.0);
    m_cursor[which]->setVisible(m_cursorAction->isChecked());
    UpdateReadout();
}

// With samples at 1, 2 and 3 s, a time of 2.5 gives the value at 2, and 10 gives the value at 3.
// Before the first sample, or with none, ok is false and the 0.0 returned means nothing.
double HistoryPlot::ValueAt(const Trace& trace, double t, bool* ok) const {
    // The last value at or before t: what the board reported at that moment.
    const auto it = std::upper_bound(trace.t.cbegin(), trace.t.cend(), t);
    *ok = it != trace.t.cbegin();
    return *ok ? trace.v[it - trace.t.cbegin() - 1] : 0.0;
}

// The readout on one line, with the same values as the table. Differences are cursor 2 minus
// cursor 1, so dt is negative when the second cursor stands before the first.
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
            values << (ok[i] ? ValueText(BaseKey(trace.quantity), v[i]) : QStringLiteral("-"));
        }
        QString text = RowName(trace) + QStringLiteral(": ") + values.join(QStringLiteral(" / "));
        if (ok[0] && ok[1])
            text += tr(" (d %1)").arg(ValueText(BaseKey(trace.quantity), v[1] - v[0]));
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
    // The pixels are measured as time at the present zoom: at 0.1 s per pixel, five pixels reach
    // 0.5 s to either side.
    const double tolerance = std::abs(m_plot->xAxis->pixelToCoord(pixelX + kHoverPixels) - t);
    const auto from = std::lower_bound(m_events.cbegin(), m_events.cend(), t - tolerance,
                                       [](const Marker& m, double x) { return m.t < x; });
    QStringList texts;
    for (auto it = from; it != m_events.cend() && it->t <= t + tolerance; ++it) {
        if (!MarkerShown(*it))
            continue;
        texts << (m_sessions.size() > 1 ? BoardOf(it->session) + QStringLiteral(": ") + it->text
                                        : it->text);
        // Ends the tip after ten events, however many lie under the mouse.
        if (texts.size() == 10) {
            texts << QStringLiteral("...");
            break;
        }
    }
    return texts.join(QLatin1Char('\n'));
}

// A message takes precedence over the hint that no session is open; with neither, the label is
// hidden and takes no room. The table is filled only while the cursors are on.
void HistoryPlot::UpdateReadout() {
    m_readout->setText(!m_message.isEmpty() ? m_message
                       : m_path.isEmpty()   ? tr("No session open.")
                                            : QString());
    m_readout->setVisible(!m_readout->text().isEmpty());
    if (!m_cursorAction->isChecked())
        return;
    // A row for the time, then one per quantity shown: its values at the
    // cursors and their difference, each at the quantity's precision.
    const double t[2] = {m_cursor[0]->point1->key(), m_cursor[1]->point1->key()};
    QList<QStringList> rows;
    QStringList time{tr("Time")};
    for (int i = 0; i < 2; ++i)
        time << (m_cursorSet[i] ? TimeText(t[i]) : QStringLiteral("-"));
    time << (m_cursorSet[0] && m_cursorSet[1]
                 ? tr("%1 s").arg(QLocale().toString(t[1] - t[0], 'f', 3))
                 : QString());
    rows << time;
    for (const QString& key : m_order) {
        const Trace& trace = m_traces[key];
        if (!trace.graph->visible())
            continue;
        const QString unit = trace.unit.isEmpty() ? QString() : QLatin1Char(' ') + trace.unit;
        QStringList row{RowName(trace)};
        bool ok[2] = {false, false};
        double v[2] = {0.0, 0.0};
        for (int i = 0; i < 2; ++i) {
            if (m_cursorSet[i])
                v[i] = ValueAt(trace, t[i], &ok[i]);
            // A cursor not placed leaves ok false, just as one before the first sample does, so
            // both cases show a dash.
            row << (ok[i] ? ValueText(BaseKey(trace.quantity), v[i]) + unit : QStringLiteral("-"));
        }
        row << (ok[0] && ok[1] ? ValueText(BaseKey(trace.quantity), v[1] - v[0]) + unit
                               : QString());
        rows << row;
    }
    m_cursorTable->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < 4; ++c) {
            QTableWidgetItem* item = m_cursorTable->item(r, c);
            // Cells are made once and then only given new text, as this runs with every chunk and
            // cursor move. Lowering the row count has already removed the cells of rows no longer
            // needed.
            if (item == nullptr) {
                item = new QTableWidgetItem;
                m_cursorTable->setItem(r, c, item);
            }
            item->setText(rows[r][c]);
            item->setTextAlignment(c == 0 ? Qt::AlignLeft | Qt::AlignVCenter
                                          : Qt::AlignRight | Qt::AlignVCenter);
        }
    }
}

QString HistoryPlot::CursorReadoutCell(int row, int column) const {
    const QTableWidgetItem* item = m_cursorTable->item(row, column);
    return item ? item->text() : QString();
}

// A click beside the entries brings no item, and the cast then gives null. The entry knows only
// its graph, so the trace's key is found by comparing graphs.
void HistoryPlot::OnLegendClick(QCPLegend*, QCPAbstractLegendItem* item) {
    auto* entry = qobject_cast<QCPPlottableLegendItem*>(item);
    if (entry == nullptr)
        return;
    for (auto it = m_traces.cbegin(); it != m_traces.cend(); ++it) {
        if (it->graph == entry->plottable()) {
            SetQuantityVisible(it.key(), !it->graph->visible());
            return;
        }
    }
}

bool HistoryPlot::IsQuantityVisible(const QString& key) const {
    const auto it = m_traces.constFind(key);
    return it != m_traces.cend() && it->graph->visible();
}

// The text stays until another message replaces it or a session is opened or added.
void HistoryPlot::ShowMessage(const QString& text) {
    m_message = text;
    UpdateReadout();
}

// The plot takes the focus but has no use for these keys, so they travel up to this widget. Moving
// and zooming end following; Home leaves it on, and F asks for the opposite, which SetFollow
// grants only for a live session.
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
            // The two factors undo each other, as 0.8 times 1.25 is 1. The equals key is taken
            // too, being the plus key without Shift on many keyboards.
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

// Returns at once: the file is written on a thread of its own, and the outcome comes through
// exportFinished and the message line. Only the first session is exported, whichever others are
// laid over it.
void HistoryPlot::ExportCsv(const QString& chosen) {
    const QString path = WithSuffix(chosen, QStringLiteral(".csv"));
    if (m_path.isEmpty()) {
        emit exportFinished(false, tr("No session is open. Open one first."));
        return;
    }
    CsvExport::Options options;
    // The user's own number format, so a spreadsheet reads it as it is.
    const QString decimal = QLocale().decimalPoint();
    // A decimal comma cannot share the line with a comma as separator, so the two are chosen
    // together: "3,5;2,1" with a comma, "3.5,2.1" with a point.
    options.decimalMark = decimal == QLatin1String(",") ? QLatin1Char(',') : QLatin1Char('.');
    options.separator =
        options.decimalMark == QLatin1Char(',') ? QLatin1Char(';') : QLatin1Char(',');
    // The range is given in seconds from the session's start: with a start at 1000 and a view from
    // 1010.5, the text is "10.500". QString::number writes a point in every locale.
    options.from = QString::number(TimeFrom() - m_startT, 'f', 3);
    options.to = QString::number(TimeTo() - m_startT, 'f', 3);
    QPointer<HistoryPlot> self(this);
    // The worker gets copies of the paths and options and does not touch the widget's members. The
    // result is queued back, and the guarded pointer tells there whether the widget still exists.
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
    // The thread object has no parent and deletes itself once it has finished.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}
