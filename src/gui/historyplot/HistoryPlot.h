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

    Q_INVOKABLE void OpenSession(const QString& path);
    QString SessionPath() const { return m_path; }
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
    QStringList Quantities() const;                  // keys as stored, setpoints too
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
    // The visible time range of the session as CSV, with the columns of the
    // command line's export, written on a worker thread; exportFinished tells
    // how it went. ".csv" is added to a name without it.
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
        QString key, unit;
        bool setpoint = false;
        QVector<double> t, v;
        QCPGraph* graph = nullptr;
        QCPAxis* axis = nullptr;
        QAction* toggle = nullptr;
    };
    struct Marker {
        double t;
        MarkerKind kind;
        QString source;  // a command's source, without the protocol's name
        QString text;
    };
    struct RegulationChange {
        enum What { Start, Stop, End };  // End: all off, or the board gone
        double t;
        What what;
    };

    void OnChunk(SessionChunkPtr chunk);
    Trace& TraceFor(const QString& key, const QString& unit);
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
    SessionTail* m_tail = nullptr;  // lives on m_thread
    QTimer m_poll;
    bool m_reading = false;
    quint64 m_generation = 0;
    QString m_path;
    QString m_dataFolder;
    QString m_exportFolder;
    double m_startT = 0.0;
    bool m_ended = false;
    bool m_live = false;
    bool m_follow = true;
    bool m_fitPending = true;

    QHash<QString, Trace> m_traces;
    QStringList m_order;
    QHash<QString, QCPAxis*> m_axes;  // by unit
    QCPGraph* m_markerGraphs[kMarkerKindCount] = {};
    bool m_kindShown[kMarkerKindCount] = {true, true, true, true, true};
    QSet<QString> m_hiddenSources;
    QVector<Marker> m_events;                // sorted by time
    QVector<RegulationChange> m_regulation;  // sorted by time
    QVector<Band> m_bands;
    QList<QCPItemRect*> m_bandRects;  // reused from one redraw to the next
    QList<QCPItemText*> m_bandLabels;
    QString m_message;
};
