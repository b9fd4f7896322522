#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

// The sessions of the data folder as a table: start, length, board (its name,
// or the port for a file from before names), drivers and firmware, protocol,
// size and notes, newest first; a click on a column title sorts by it, the
// filter box keeps the rows that contain its words in any column. Enter or a
// double click opens the session; several rows chosen open together, and
// "Add to plot" lays them beside what the plot shows. Only each file's header
// and last rows are read, so a folder of many long sessions lists quickly.
class SessionBrowser : public QDialog {
    Q_OBJECT
public:
    enum Column { Start, Length, Board, Drivers, Protocol, Size, Notes, ColumnCount };

    explicit SessionBrowser(QWidget* parent = nullptr);

    // Lists the folder's sessions anew.
    void SetFolder(const QString& folder);
    QString Folder() const { return m_folder; }
    void SetFilter(const QString& text);
    // Typing goes to the filter box, its text selected to be typed over.
    void FocusFilter();
    QTableView* View() const { return m_view; }
    // The session file of a row as shown (sorted and filtered).
    QString PathAt(int row) const;
    int RowCount() const;
    // The chosen rows' files in the order shown; the current row's when none is chosen.
    QStringList ChosenPaths() const;
    // Opens the chosen sessions, in place of what the plot shows.
    void OpenCurrent();
    // Adds the chosen sessions to what the plot shows.
    void AddCurrent();

    // Asks for a session file outside the folder; replaceable so tests need no dialog.
    std::function<QString(const QString& folder)> chooseFile;

signals:
    void sessionsChosen(const QStringList& paths);
    void sessionsAdded(const QStringList& paths);

private:
    QString m_folder;
    QLabel* m_status = nullptr;
    QLineEdit* m_filter = nullptr;
    QTableView* m_view = nullptr;
    QStandardItemModel* m_model = nullptr;
    QSortFilterProxyModel* m_proxy = nullptr;
};
