#pragma once

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <QWidget>
#include <functional>
#include <vector>

#include "record/SessionTail.h"

class QAction;
class QCPAbstractLegendItem;
class QCPAxis;
class QCPGraph;
class QCPItemRect;
class QCPItemStraightLine;
class QCPItemText;
class QCPLegend;
class QCustomPlot;
class QLabel;
class QMenu;
class QTableWidget;
class QToolButton;

// The history plot: a session, past or still recorded, with every quantity
// on an axis of its unit, setpoints beside the values they steer, events as
// markers with their text on hover, two cursors, and export of what is shown.
// Reads the file on a thread of its own and keeps reading while it grows.
//
// Sessions of other boards can be added: all lie on the one wall-clock time
// axis, so sessions that overlapped in time line up, and each trace is then
// named after its board and drawn in a line style of its session. One
// session alone is shown as it always was.
//
// Markers can be shown by kind and commands by source; commands too close to
// tell apart at the current zoom fold into one band with their count. A
// setpoint is drawn only while the regulation that uses it runs. The legend's
// entries show and hide their traces.
//
// Mouse: drag and wheel move and zoom the time; the wheel over a value axis
// zooms that axis, a double click on an axis fits it. Keys: Left/Right pan,
// +/- zoom, Home fits everything, F follows the live end or freezes the view.
// With cursors on, the left button sets cursor 1 and the right one cursor 2.
class HistoryPlot : public QWidget {
    Q_OBJECT
public:
    enum class MarkerKind { Command, Alarm, ProtocolStep, Note, Connection };
    static constexpr int kMarkerKindCount = 5;
    // A run of commands drawn as one band: its first and last time and count.
    struct Band {
        double from = 0.0, to = 0.0;
        qsizetype count = 0;
    };
    // Commands closer than this on screen fold into a band.
    static constexpr double kFoldPixels = 6.0;

    explicit HistoryPlot(QWidget* parent = nullptr);
    ~HistoryPlot() override;

    // Shows the session alone, in place of whatever was shown.
    Q_INVOKABLE void OpenSession(const QString& path);
    // Shows the session beside those shown; one already shown is not added
    // again, and with none shown it is opened.
    Q_INVOKABLE void AddSession(const QString& path);
    // The first session shown: the one the cursors and the CSV export go by.
    QString SessionPath() const { return m_path; }
    int SessionCount() const { return int(m_sessions.size()); }
    QStringList SessionPaths() const;
    // A shown session's board as its traces are named: the board's name, the
    // port for a file from before names, else the file's name; with the
    // session's start added when two shown sessions have the same.
    QString BoardOf(int session) const;
    // The key of a session's trace of a quantity (stored key, setpoints too),
    // for the calls below that take a key: the first session's traces go by
    // the quantity's key alone.
    static QString TraceKey(int session, const QString& quantity);
    Q_INVOKABLE void SetDataFolder(const QString& folder) { m_dataFolder = folder; }

    // Following: the view keeps the latest values in sight as they come.
    // Frozen: the view stays where it is while the record goes on.
    // Only a live session (one still being recorded) can be followed.
    Q_INVOKABLE void SetFollow(bool follow);
    bool IsFollowing() const { return m_follow; }
    bool IsLive() const { return m_live; }
    QAction* FollowAction() const { return m_followAction; }
    void SetPollInterval(int ms) { m_poll.setInterval(ms); }
    void PollNow();  // read what was written since the last read

    double TimeFrom() const;
    double TimeTo() const;
    void SetTimeRange(double from, double to);
    void FitAll();
    QStringList Quantities() const;                  // the traces' keys, setpoints too
    qsizetype PointCount(const QString& key) const;  // read, not decimated
    qsizetype EventCount() const { return m_events.size(); }
    void SetQuantityVisible(const QString& key, bool visible);
    bool IsQuantityVisible(const QString& key) const;
    QString AxisLabelOf(const QString& key) const;
    QCPGraph* GraphOf(const QString& key) const;

    void SetMarkerKindShown(MarkerKind kind, bool shown);
    // source: manual, timer, regulation, protocol, api or safety.
    void SetCommandSourceShown(const QString& source, bool shown);
    static QStringList CommandSources();
    // What the view shows now: markers drawn alone, and the bands of folded commands.
    qsizetype SingleMarkerCount() const;
    QVector<Band> CommandBands() const { return m_bands; }

    void SetCursorsEnabled(bool enabled);
    void SetCursor(int which, double t);  // which: 0 or 1
    QString CursorText() const;
    // The cursor panel's text: row 0 the time, then a row per quantity shown;
    // columns: name, cursor 1, cursor 2, difference.
    QString CursorReadoutCell(int row, int column) const;
    QString EventTextNear(int pixelX) const;  // the hover text; empty when none is near

    bool ExportPng(const QString& path);
    bool ExportPdf(const QString& path);
    // The visible time range of the first session shown as CSV, with the
    // columns of the command line's export, written on a worker thread;
    // exportFinished tells how it went. ".csv" is added to a name without it.
    void ExportCsv(const QString& path);
    // The name offered for an export: the session's start time, in the folder
    // of the last export or else the documents folder.
    QString SuggestedExportPath(const QString& suffix) const;

    // Adds samples without a file behind them (a live feed, a benchmark).
    void AppendSamples(const QString& key, const QString& unit, const QVector<double>& t,
                       const QVector<double>& v);

    // Decimates every trace for the current view and replots.
    void Redraw();
    QCustomPlot* Plot() const { return m_plot; }

    // Asks for a file name; replaceable so tests need no dialog.
    std::function<QString(const QString& caption, const QString& filter, bool save,
                          const QString& suggested)>
        chooseFile;
    // The session browser ("Open session..."), made on first use.
    QWidget* Browser();
    Q_INVOKABLE void ShowBrowser();

signals:
    void chunkApplied();
    void exportFinished(bool ok, const QString& message);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Trace {
        QString key;       // TraceKey(session, quantity)
        QString quantity;  // as stored
        int session = 0;   // index into m_sessions
        QString unit;
        bool setpoint = false;
        QVector<double> t, v;
        QCPGraph* graph = nullptr;
        QCPAxis* axis = nullptr;
        QAction* toggle = nullptr;
    };
    struct Marker {
        double t;
        int session;
        MarkerKind kind;
        QString source;  // a command's source, without the protocol's name
        QString text;
    };
    struct RegulationChange {
        enum What { Start, Stop, End };  // End: all off, or the board gone
        double t;
        What what;
    };
    // A session on the plot, read by a tail of its own.
    struct Shown {
        QString path;                 // empty for samples appended without a file
        QString board;                // as its file names it; empty until its first chunk
        SessionTail* tail = nullptr;  // lives on m_thread
        quint64 generation = 0;       // tells its chunks from others'
        double startT = 0.0;
        bool ended = false;
        bool live = false;
        bool reading = false;
        QVector<RegulationChange> regulation;  // sorted by time
    };

    void StartReading(const QString& path);
    void OnChunk(SessionChunkPtr chunk);
    Trace& TraceFor(int session, const QString& quantity, const QString& unit);
    QString TraceName(const Trace& trace) const;  // the legend's
    QString RowName(const Trace& trace) const;    // the cursor readout's
    void UpdateTraceNames();
    void UpdateTitle();
    QCPAxis* AxisFor(const QString& unit);
    void UpdateAxisLabels();
    bool MarkerShown(const Marker& marker) const;
    void RedrawMarkers();
    QVector<double> SetpointSteps(const Trace& trace, double newest, QVector<double>* values) const;
    void OnLegendClick(QCPLegend* legend, QCPAbstractLegendItem* item);
    void SetLive(bool live);
    void FollowEnd();
    void FitValueAxis(QCPAxis* axis);
    void ShowMessage(const QString& text);
    void UpdateReadout();
    double ValueAt(const Trace& trace, double t, bool* ok) const;
    QString ChooseFile(const QString& caption, const QString& filter, bool save,
                       const QString& suggested);
    void ExportTo(const QString& caption, const QString& filter, const QString& suffix,
                  const std::function<bool(const QString&)>& write);

    QCustomPlot* m_plot = nullptr;
    QLabel* m_readout = nullptr;
    QTableWidget* m_cursorTable = nullptr;
    QWidget* m_browser = nullptr;
    QAction* m_followAction = nullptr;
    QAction* m_cursorAction = nullptr;
    QMenu* m_quantityMenu = nullptr;
    QCPAxis* m_eventAxis = nullptr;
    QCPItemStraightLine* m_cursor[2] = {nullptr, nullptr};
    bool m_cursorSet[2] = {false, false};
    double m_cursorOffset[2] = {0.0, 0.0};  // from the start, kept for the next session
    bool m_cursorsPending = false;          // to be placed in a newly opened session

    QThread m_thread;
    QTimer m_poll;
    quint64 m_generation = 0;
    std::vector<Shown> m_sessions;  // the first is m_path's
    QString m_path;
    QString m_dataFolder;
    QString m_exportFolder;
    double m_startT = 0.0;  // the first session's start
    bool m_live = false;    // some session shown is being recorded
    bool m_follow = true;
    bool m_fitPending = true;

    QHash<QString, Trace> m_traces;
    QStringList m_order;
    QHash<QString, QCPAxis*> m_axes;  // by unit
    QCPGraph* m_markerGraphs[kMarkerKindCount] = {};
    bool m_kindShown[kMarkerKindCount] = {true, true, true, true, true};
    QSet<QString> m_hiddenSources;
    QVector<Marker> m_events;  // of every session, sorted by time
    QVector<Band> m_bands;
    QList<QCPItemRect*> m_bandRects;  // reused from one redraw to the next
    QList<QCPItemText*> m_bandLabels;
    QString m_message;
};
