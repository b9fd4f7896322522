/*
 * Wraps a QTabBar child: adding a tab and reading or setting the selection go straight to it, so
 * the bar alone holds the current index, -1 while it has no tabs.
 */
#include "TabCtrlEx.h"

CTabCtrlEx::CTabCtrlEx(QWidget* parent) : QWidget(parent), m_tabBar(new QTabBar(this)) {}

int CTabCtrlEx::AddPage(const QString& title, QWidget* page) {
    Q_UNUSED(page);
    return m_tabBar->addTab(title);
}
int CTabCtrlEx::CurrentIndex() const { return m_tabBar->currentIndex(); }
void CTabCtrlEx::SetCurrentIndex(int index) { m_tabBar->setCurrentIndex(index); }
QWidget* CTabCtrlEx::Page(int index) const {
    Q_UNUSED(index);
    return nullptr;
}
void CTabCtrlEx::SetColors(const QColor&, const QColor&, const QColor&) {}
void CTabCtrlEx::EnableTab(int) {}
void CTabCtrlEx::DisableTab(int) {}
