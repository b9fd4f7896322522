#pragma once

#include <QColor>
#include <QFont>
#include <QTabBar>
#include <QWidget>

// The main window's tab control: paints its own tabs and shows exactly the
// page of the selected tab.
class CTabCtrlEx : public QWidget {
    Q_OBJECT
public:
    explicit CTabCtrlEx(QWidget* parent = nullptr);

    // Adds a tab and its page (not owned); returns the new tab's index.
    int AddPage(const QString& title, QWidget* page);
    int CurrentIndex() const;
    void SetCurrentIndex(int index);
    QWidget* Page(int index) const;
    QTabBar* TabBar() const { return m_tabBar; }

    void SetColors(const QColor& selected, const QColor& normal, const QColor& greyed);
    void EnableTab(int index);
    void DisableTab(int index);

private:
    QTabBar* m_tabBar = nullptr;
};
