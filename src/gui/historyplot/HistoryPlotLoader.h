#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Loads the history plot from its own module when it is first asked for, so
// the plotting library costs nothing to a user who never opens the plot.
// The widget answers these invokable methods:
//   OpenSession(QString path), AddSession(QString path), SetDataFolder(QString folder),
//   SetFollow(bool), ShowBrowser()
class HistoryPlotLoader {
public:
    // Folders searched: next to the program (a build tree), then the
    // installed module folder. Null on failure; error says what to do.
    static QWidget* Create(QWidget* parent, QString* error);
    static QWidget* Create(QWidget* parent, const QStringList& folders, QString* error);
    static QStringList DefaultFolders();
};
