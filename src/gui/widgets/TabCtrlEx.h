#pragma once

#include <QColor>
#include <QFont>
#include <QTabBar>
#include <QWidget>

#include <array>
#include <optional>

class CTabCtrlEx;

// The tab row: draws each tab's inside itself (button-face fill, title in the
// control's colours and fonts) on top of the style's tab shapes.
class CTabBarEx : public QTabBar {
    Q_OBJECT
public:
    explicit CTabBarEx(CTabCtrlEx* owner);

    // Height of the tab row for the current font.
    int RowHeight() const;

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
    void paintEvent(QPaintEvent* event) override;

private:
    CTabCtrlEx* m_owner;
};

// The main window's tab control: paints its own tabs and shows exactly the
// page of the selected tab.
class CTabCtrlEx : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxPages = 256;
    // Room for a title when a tab is drawn: longer titles are cut.
    static constexpr int kMaxTitleChars = 62;
    // Band at the top of each tab that the tab's own fill leaves to the tab shape.
    static constexpr int kEdgeHeight = 2;

    explicit CTabCtrlEx(QWidget* parent = nullptr);

    // Adds a tab and its page (not owned; the control becomes its parent) and
    // returns the new tab's index, or -1 once kMaxPages pages are there (the page
    // is then left alone). The page covers the display rectangle grown by 2 pixels
    // on every side, is shown for the first tab and hidden for the others.
    int AddPage(const QString& title, QWidget* page);
    int CurrentIndex() const;
    void SetCurrentIndex(int index);
    QWidget* Page(int index) const;
    QTabBar* TabBar() const { return m_tabBar; }
    int PageCount() const { return m_pageCount; }

    // The area below the tabs that the pages are laid out on.
    QRect DisplayRect() const;
    // Where each page lies: the display rectangle grown by 2 pixels on every side.
    QRect PageRect() const;

    // Selection change, in two halves: hide the page shown so far, then show the
    // page of the selected tab. Run by the tab row's change of selection.
    void OnSelChanging();
    void OnSelChange();

    void SetColors(const QColor& selected, const QColor& normal, const QColor& greyed);
    // Copies of the three fonts; the control's own font becomes the larger of the
    // selected and normal ones.
    void SetFonts(const QFont& selected, const QFont& normal, const QFont& greyed);
    // Selected and normal fonts from the control's font with the given weight
    // (100 to 900, 400 normal, 700 bold), italic and underline; greyed font untouched.
    void SetFontStyles(int selectedWeight, bool selectedItalic, bool selectedUnderline,
                       int normalWeight, bool normalItalic, bool normalUnderline);
    // Marks a tab greyed (drawn in the greyed colour and font) or not; indices
    // outside 0..255 are ignored. Neither redraws.
    void EnableTab(int index);
    void DisableTab(int index);
    bool IsTabGreyed(int index) const;

    // The title as a tab shows it: at most kMaxTitleChars characters.
    static QString DrawnTitle(const QString& title);
    // Paints the inside of one tab into itemRect (the tab's rectangle).
    void DrawItem(QPainter& painter, int index, QRect itemRect) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void LayoutTabBar();
    void ApplyOwnFont(const QFont& font);

    CTabBarEx* m_tabBar = nullptr;
    QColor m_selectedColour{50, 50, 50};
    QColor m_normalColour{50, 50, 50};
    QColor m_greyedColour{192, 192, 192};
    // Empty until set: an empty font leaves the control's own font in use.
    std::optional<QFont> m_selectedFont;
    std::optional<QFont> m_normalFont;
    std::optional<QFont> m_greyedFont;
    std::array<int, kMaxPages> m_greyed{};
    std::array<QWidget*, kMaxPages> m_pages{};
    int m_pageCount = 0;
    int m_shownIndex = -1;  // tab whose page is visible
    bool m_adding = false;
};
