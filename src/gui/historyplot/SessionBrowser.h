#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

// The sessions of the data folder as a table: start, length, board, protocol,
// size and notes, newest first; a click on a column title sorts by it, the
// filter box keeps the rows that contain its words in any column. Enter or a
// double click opens the session. Only each file's header and last rows are
// read, so a folder of many long sessions lists quickly.
class SessionBrowser : public QDialog {
    Q_OBJECT
public:
    enum Column { Start, Length, Board, Protocol, Size, Notes, ColumnCount };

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
    // Opens the session of the current row.
    void OpenCurrent();

    // Asks for a session file outside the folder; replaceable so tests need no dialog.
    std::function<QString(const QString& folder)> chooseFile;

signals:
    void sessionChosen(const QString& path);

private:
    QString m_folder;
    QLabel* m_status = nullptr;
    QLineEdit* m_filter = nullptr;
    QTableView* m_view = nullptr;
    QStandardItemModel* m_model = nullptr;
    QSortFilterProxyModel* m_proxy = nullptr;
};
