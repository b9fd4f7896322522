/*
 * Shows one page at a time below a row of tabs that it paints itself. A change of selection in the
 * tab bar drives the switch: the page remembered in m_shownIndex is hidden, then the page at the
 * bar's new current index is shown. Painting goes from the bar back to the control, which fills
 * each tab and draws its title over the style's shape. The row height follows the bar's font and
 * sets where the pages begin, so font changes and resizes lay the bar out again.
 */
#include "gui/widgets/TabCtrlEx.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QStyleOptionTab>
#include <QStyleOptionTabWidgetFrame>

namespace {
constexpr int kTabPaddingX = 6;  // each side of the title
constexpr int kTabPaddingY = 3;  // above and below the title
constexpr int kPageOverlap = 2;  // a page covers the display area's border
constexpr int kPaneBorder = 2;
}  // namespace

CTabBarEx::CTabBarEx(CTabCtrlEx* owner) : QTabBar(owner), m_owner(owner) {
    // Tabs keep the width tabSizeHint gives them, titles are cut by DrawnTitle and not elided, and
    // the base line is left out because the control draws the pane frame itself.
    setExpanding(false);
    setElideMode(Qt::ElideNone);
    setDrawBase(false);
}

// A font 13 pixels high gives 13 + 6 + 2 + 2 = 23. The control uses the same value to place the
// bar and the top of the pane, so the two meet.
int CTabBarEx::RowHeight() const {
    return fontMetrics().height() + 2 * kTabPaddingY + CTabCtrlEx::kEdgeHeight + 2;
}

// Measures the title as it is drawn, so text beyond the cut does not widen the tab.
QSize CTabBarEx::tabSizeHint(int index) const {
    const QString title = CTabCtrlEx::DrawnTitle(tabText(index));
    return QSize(fontMetrics().horizontalAdvance(title) + 2 * kTabPaddingX + 2, RowHeight());
}

void CTabBarEx::paintEvent(QPaintEvent* event) {
    Q_UNUSED(event);
    QPainter painter(this);
    for (int i = 0; i < count(); ++i) {
        QStyleOptionTab option;
        initStyleOption(&option, i);
        style()->drawControl(QStyle::CE_TabBarTabShape, &option, &painter, this);
        // The item is the inside of the tab: the shape's side borders stay visible.
        m_owner->DrawItem(
            painter, i,
            tabRect(i).adjusted(CTabCtrlEx::kEdgeHeight, 0, -CTabCtrlEx::kEdgeHeight, 0));
    }
}

CTabCtrlEx::CTabCtrlEx(QWidget* parent) : QWidget(parent), m_tabBar(new CTabBarEx(this)) {
    connect(m_tabBar, &QTabBar::currentChanged, this, [this] {
        // Inserting the first tab makes it current and emits this signal before AddPage has stored
        // the page. AddPage shows that page and sets m_shownIndex itself.
        if (m_adding)
            return;
        OnSelChanging();
        OnSelChange();
    });
    LayoutTabBar();
}

QString CTabCtrlEx::DrawnTitle(const QString& title) {
    return title.left(kMaxTitleChars);
}

// With a control of 400 by 300 and a row of 23, the pane is 400 by 277 at (0, 23) and the result
// is 396 by 273 at (2, 25).
QRect CTabCtrlEx::DisplayRect() const {
    const QRect pane(0, m_tabBar->RowHeight(), width(), height() - m_tabBar->RowHeight());
    return pane.adjusted(kPaneBorder, kPaneBorder, -kPaneBorder, -kPaneBorder);
}

// The overlap equals the pane border, so a page covers the frame drawn in paintEvent completely.
QRect CTabCtrlEx::PageRect() const {
    return DisplayRect().adjusted(-kPageOverlap, -kPageOverlap, kPageOverlap, kPageOverlap);
}

int CTabCtrlEx::AddPage(const QString& title, QWidget* page) {
    if (m_pageCount >= kMaxPages)
        return -1;
    m_adding = true;
    const int index = m_tabBar->insertTab(m_pageCount, title);
    m_adding = false;
    m_pages[m_pageCount] = page;
    if (page) {
        // Reparenting hides a widget and moves it to the parent's origin, so geometry and
        // visibility are set afterwards. A null page is accepted and leaves a tab with nothing to
        // show.
        page->setParent(this);
        page->setGeometry(PageRect());
        page->setVisible(m_pageCount == 0);
    }
    if (m_pageCount == 0)
        m_shownIndex = 0;
    ++m_pageCount;
    return index;
}

int CTabCtrlEx::CurrentIndex() const {
    return m_tabBar->currentIndex();
}
// The page switch happens through the bar's signal, so selecting the current tab again does
// nothing.
void CTabCtrlEx::SetCurrentIndex(int index) {
    m_tabBar->setCurrentIndex(index);
}

QWidget* CTabCtrlEx::Page(int index) const {
    if (index < 0 || index >= m_pageCount)
        return nullptr;
    return m_pages[index];
}

void CTabCtrlEx::OnSelChanging() {
    if (QWidget* page = Page(m_shownIndex))
        page->hide();
    // With no page recorded as shown, a second call before OnSelChange hides nothing.
    m_shownIndex = -1;
}

void CTabCtrlEx::OnSelChange() {
    const int index = CurrentIndex();
    if (index < 0)
        return;
    if (QWidget* page = Page(index))
        page->show();
    m_shownIndex = index;
}

void CTabCtrlEx::SetColors(const QColor& selected, const QColor& normal, const QColor& greyed) {
    m_selectedColour = selected;
    m_normalColour = normal;
    m_greyedColour = greyed;
    update();
    m_tabBar->update();
}

void CTabCtrlEx::SetFonts(const QFont& selected, const QFont& normal, const QFont& greyed) {
    m_selectedFont = selected;
    m_normalFont = normal;
    m_greyedFont = greyed;
    // The tab row is laid out for the larger one, so that both fit.
    const QFontInfo sel(selected), norm(normal);
    ApplyOwnFont(sel.pixelSize() > norm.pixelSize() ? selected : normal);
}

void CTabCtrlEx::SetFontStyles(int selectedWeight, bool selectedItalic, bool selectedUnderline,
                               int normalWeight, bool normalItalic, bool normalUnderline) {
    // Weight, italic and underline are all overwritten below, so only family, size and the like
    // carry over from an earlier call.
    const QFont base = m_tabBar->font();
    auto styled = [&base](int weight, bool italic, bool underline) {
        QFont f = base;
        f.setWeight(QFont::Weight(qBound(1, weight, 1000)));
        f.setItalic(italic);
        f.setUnderline(underline);
        return f;
    };
    m_selectedFont = styled(selectedWeight, selectedItalic, selectedUnderline);
    m_normalFont = styled(normalWeight, normalItalic, normalUnderline);
    // Both fonts have the same size here, so the heavier one is used to lay out the row; equal
    // weights give the normal one.
    ApplyOwnFont(selectedWeight > normalWeight ? *m_selectedFont : *m_normalFont);
}

void CTabCtrlEx::ApplyOwnFont(const QFont& font) {
    // The font has to be set before the layout, because RowHeight reads the bar's metrics.
    m_tabBar->setFont(font);
    LayoutTabBar();
    m_tabBar->update();
}

// The mark affects drawing only: a greyed tab can still be selected. It is kept by index up to
// kMaxPages, so it may be set before the tab is added.
void CTabCtrlEx::EnableTab(int index) {
    if (index >= 0 && index < kMaxPages)
        m_greyed[index] = 0;
}

void CTabCtrlEx::DisableTab(int index) {
    if (index >= 0 && index < kMaxPages)
        m_greyed[index] = 1;
}

bool CTabCtrlEx::IsTabGreyed(int index) const {
    return index >= 0 && index < kMaxPages && m_greyed[index] != 0;
}

void CTabCtrlEx::DrawItem(QPainter& painter, int index, QRect itemRect) const {
    if (index < 0 || index >= m_tabBar->count())
        return;
    const bool selected = index == m_tabBar->currentIndex();
    const bool greyed = IsTabGreyed(index);
    const QString title = DrawnTitle(m_tabBar->tabText(index));

    // The bar passes the same painter for every tab, so pen and font are restored at the end.
    painter.save();
    QRect r = itemRect;
    r.setTop(r.top() + kEdgeHeight);
    painter.fillRect(r, palette().color(QPalette::Button));

    const QFont& own = m_tabBar->font();
    // Selection wins over greying. The selected title is centred over the full tab height,
    // including the edge band left out of the fill, while the others sit at the bottom of the
    // filled part.
    if (selected) {
        painter.setPen(m_selectedColour);
        painter.setFont(m_selectedFont.value_or(own));
        r.setTop(r.top() - kEdgeHeight);
        painter.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, title);
    } else {
        painter.setPen(greyed ? m_greyedColour : m_normalColour);
        painter.setFont((greyed ? m_greyedFont : m_normalFont).value_or(own));
        painter.drawText(r, Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine, title);
    }
    painter.restore();
}

void CTabCtrlEx::LayoutTabBar() {
    m_tabBar->setGeometry(0, 0, width(), m_tabBar->RowHeight());
}

void CTabCtrlEx::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutTabBar();
    // Every page, shown or not, follows the control: a page shown later is
    // already at its size.
    const QRect pageRect = PageRect();
    for (int i = 0; i < m_pageCount; ++i) {
        if (m_pages[i] != nullptr)
            m_pages[i]->setGeometry(pageRect);
    }
}

void CTabCtrlEx::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The bar can inherit this control's font, and its row height changes with it.
    if (event->type() == QEvent::FontChange)
        LayoutTabBar();
}

void CTabCtrlEx::paintEvent(QPaintEvent* event) {
    Q_UNUSED(event);
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // Undoes the inset made by DisplayRect, so the frame is drawn around the whole pane, starting
    // right below the tab row.
    frame.rect = DisplayRect().adjusted(-kPaneBorder, -kPaneBorder, kPaneBorder, kPaneBorder);
    frame.shape = QTabBar::RoundedNorth;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}
