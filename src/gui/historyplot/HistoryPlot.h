#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <QWidget>
#include <functional>

#include "record/SessionTail.h"

class QAction;
class QCPAxis;
class QCPGraph;
class QCPItemStraightLine;
class QCustomPlot;
class QLabel;
class QMenu;
class QToolButton;

// The history plot: a session, past or still recorded, with every quantity
// on an axis of its unit, setpoints beside the values they steer, events as
// markers with their text on hover, two cursors, and export of what is shown.
// Reads the file on a thread of its own and keeps reading while it grows.
//
// Mouse: drag and wheel move and zoom the time; the wheel over a value axis
// zooms that axis, a double click on an axis fits it. Keys: Left/Right pan,
// +/- zoom, Home fits everything, F follows the live end or freezes the view.
// With cursors on, the left button sets cursor 1 and the right one cursor 2.
class HistoryPlot : public QWidget {
    Q_OBJECT
public:
    explicit HistoryPlot(QWidget* parent = nullptr);
    ~HistoryPlot() override;

    Q_INVOKABLE void OpenSession(const QString& path);
    QString SessionPath() const { return m_path; }
    Q_INVOKABLE void SetDataFolder(const QString& folder) { m_dataFolder = folder; }

    // Following: the view keeps the latest values in sight as they come.
    // Frozen: the view stays where it is while the record goes on.
    Q_INVOKABLE void SetFollow(bool follow);
    bool IsFollowing() const { return m_follow; }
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
    QString AxisLabelOf(const QString& key) const;

    void SetCursorsEnabled(bool enabled);
    void SetCursor(int which, double t);  // which: 0 or 1
    QString CursorText() const;
    QString EventTextNear(int pixelX) const;  // the hover text; empty when none is near

    bool ExportPng(const QString& path);
    bool ExportPdf(const QString& path);
    // The visible time range of the session as CSV, written on a worker thread;
    // exportFinished tells how it went.
    void ExportCsv(const QString& path);

    // Adds samples without a file behind them (a live feed, a benchmark).
    void AppendSamples(const QString& key, const QString& unit, const QVector<double>& t,
                       const QVector<double>& v);

    // Decimates every trace for the current view and replots.
    void Redraw();
    QCustomPlot* Plot() const { return m_plot; }

    // Asks for a file name; replaceable so tests need no dialog.
    std::function<QString(const QString& caption, const QString& filter, bool save)> chooseFile;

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
        QString text;
    };

    void OnChunk(SessionChunkPtr chunk);
    Trace& TraceFor(const QString& key, const QString& unit);
    QCPAxis* AxisFor(const QString& unit);
    void UpdateAxisLabels();
    QCPGraph* EventGraph(const QString& kind);
    void FollowEnd();
    void FitValueAxis(QCPAxis* axis);
    void ShowMessage(const QString& text);
    void UpdateReadout();
    double ValueAt(const Trace& trace, double t, bool* ok) const;
    QString ChooseFile(const QString& caption, const QString& filter, bool save);

    QCustomPlot* m_plot = nullptr;
    QLabel* m_readout = nullptr;
    QAction* m_followAction = nullptr;
    QAction* m_cursorAction = nullptr;
    QMenu* m_quantityMenu = nullptr;
    QCPAxis* m_eventAxis = nullptr;
    QCPItemStraightLine* m_cursor[2] = {nullptr, nullptr};
    bool m_cursorSet[2] = {false, false};

    QThread m_thread;
    SessionTail* m_tail = nullptr;  // lives on m_thread
    QTimer m_poll;
    bool m_reading = false;
    quint64 m_generation = 0;
    QString m_path;
    QString m_dataFolder;
    double m_startT = 0.0;
    bool m_ended = false;
    bool m_follow = true;
    bool m_fitPending = true;

    QHash<QString, Trace> m_traces;
    QStringList m_order;
    QHash<QString, QCPAxis*> m_axes;  // by unit
    QHash<QString, QCPGraph*> m_eventGraphs;
    QVector<Marker> m_events;  // sorted by time
    QString m_message;
};
