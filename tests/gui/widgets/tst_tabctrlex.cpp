/*
 * Drives a CTabCtrlEx the way a window does and checks which page shows, where the pages lie, how
 * many fit, and how the tab row draws titles, colours and fonts. Tests that depend on visible
 * pages or painted tabs build a Fixture, which puts the control in a shown window; the others work
 * on a bare control that is never shown. Each test makes its own control, so nothing carries over
 * from one to the next. Painting is judged by exact pixel colours in a grab of the tab row.
 */
#include <QTabBar>
#include <QtTest>

#include "gui/widgets/TabCtrlEx.h"

class TestTabCtrlEx : public QObject {
    Q_OBJECT

private:
    // A tab control with n pages, shown, each page a plain widget.
    struct Fixture {
        QWidget window;
        // Needs window declared above it, since members are initialised in that order. The window
        // owns the control and deletes it, so the raw pointer needs no delete.
        CTabCtrlEx* tab = new CTabCtrlEx(&window);
        QList<QWidget*> pages;
        explicit Fixture(int n) {
            tab->setGeometry(10, 10, 400, 300);
            for (int i = 0; i < n; ++i) {
                pages << new QWidget(&window);
                tab->AddPage(QString("Page %1").arg(i), pages.last());
            }
            window.resize(420, 320);
            window.show();
        }
        // isVisible() is true only while all parents are shown too, so this relies on the
        // constructor having shown the window.
        QList<int> Visible() const {
            QList<int> v;
            for (int i = 0; i < pages.size(); ++i) {
                if (pages[i]->isVisible())
                    v << i;
            }
            return v;
        }
    };

private slots:
    void onlyTheSelectedPageIsVisible() {
        Fixture f(5);
        QCOMPARE(f.tab->CurrentIndex(), 0);
        QCOMPARE(f.Visible(), QList<int>{0});
        f.tab->SetCurrentIndex(4);
        QCOMPARE(f.Visible(), QList<int>{4});
        f.tab->SetCurrentIndex(1);
        QCOMPARE(f.Visible(), QList<int>{1});
        // A click on the tab row takes the same road.
        QTest::mouseClick(f.tab->TabBar(), Qt::LeftButton, {},
                          f.tab->TabBar()->tabRect(3).center());
        QCOMPARE(f.tab->CurrentIndex(), 3);
        QCOMPARE(f.Visible(), QList<int>{3});
        // The pages were created as children of the window; AddPage has moved them under the
        // control.
        for (QWidget* page : f.pages)
            QCOMPARE(page->parentWidget(), f.tab);
    }

    void pageCoversTheDisplayAreaAndItsBorder() {
        Fixture f(2);
        const QRect display = f.tab->DisplayRect();
        QVERIFY(display.top() >= f.tab->TabBar()->geometry().bottom());
        QVERIFY(f.tab->rect().contains(display));
        // Two pixels beyond the display area on each side, so a page is 4 wider and 4 taller than
        // it.
        for (QWidget* page : f.pages)
            QCOMPARE(page->geometry(), display.adjusted(-2, -2, 2, 2));
        // The pages follow the control's later size changes, shown or not.
        const QSize before = f.tab->size();
        f.tab->resize(before + QSize(100, 60));
        const QRect grown = f.tab->DisplayRect();
        // Only the right and bottom edges move, by 100 and 60; the top left corner stays.
        QCOMPARE(grown, display.adjusted(0, 0, 100, 60));
        for (QWidget* page : f.pages)
            QCOMPARE(page->geometry(), grown.adjusted(-2, -2, 2, 2));
    }

    void pageLimit() {
        CTabCtrlEx tab;
        QWidget page;
        // A null page still takes up a tab and gets the next index.
        for (int i = 0; i < CTabCtrlEx::kMaxPages; ++i)
            QCOMPARE(tab.AddPage(QString::number(i), nullptr), i);
        QCOMPARE(tab.AddPage("one too many", &page), -1);
        // A refused page is not taken over: it has no parent and stays with its caller.
        QCOMPARE(page.parentWidget(), nullptr);
        QCOMPARE(tab.TabBar()->count(), CTabCtrlEx::kMaxPages);
    }

    void titlesAreCutTo62Characters() {
        // 70 characters, so the cut drops the last 8 and adds no dots in their place.
        const QString title = QString("0123456789").repeated(7);
        QCOMPARE(CTabCtrlEx::DrawnTitle(title), title.left(62));
        QCOMPARE(CTabCtrlEx::DrawnTitle("Graph"), QString("Graph"));
        CTabCtrlEx tab;
        tab.AddPage(title, nullptr);
        tab.AddPage(title.left(62), nullptr);
        // The tab is sized for what it draws.
        QCOMPARE(tab.TabBar()->tabRect(0).width(), tab.TabBar()->tabRect(1).width());
    }

    void greyedFlags_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("kept");
        // The rows sit on both sides of each end of the range 0 to 255; an index outside it is
        // ignored.
        QTest::newRow("-1") << -1 << false;
        QTest::newRow("0") << 0 << true;
        QTest::newRow("255") << 255 << true;
        QTest::newRow("256") << 256 << false;
    }
    void greyedFlags() {
        QFETCH(int, index);
        QFETCH(bool, kept);
        // No pages are added: the greyed flags do not depend on a tab existing.
        CTabCtrlEx tab;
        auto greyed = [&tab] {
            QList<int> g;
            // Scans well past both ends, so an index that wrapped round, such as 256 setting flag
            // 0, would show up.
            for (int i = -300; i < 300; ++i) {
                if (tab.IsTabGreyed(i))
                    g << i;
            }
            return g;
        };
        tab.DisableTab(index);
        QCOMPARE(greyed(), kept ? QList<int>{index} : QList<int>{});
        tab.EnableTab(index);
        QCOMPARE(greyed(), QList<int>{});
    }

    void tabsArePaintedInTheirColours() {
        Fixture f(3);
        // In order: the selected title, the unselected ones, the greyed ones. Tab 0 is selected
        // from the start, so the three tabs show one colour each.
        f.tab->SetColors(Qt::blue, Qt::green, Qt::red);
        f.tab->DisableTab(2);
        const QImage image = f.tab->TabBar()->grab().toImage();
        auto countIn = [&image](QRect r, QRgb colour) {
            int n = 0;
            for (int y = r.top(); y <= r.bottom(); ++y) {
                for (int x = r.left(); x <= r.right(); ++x)
                    n += image.pixel(x, y) == colour ? 1 : 0;
            }
            return n;
        };
        const QRect tab0 = f.tab->TabBar()->tabRect(0);
        const QRect tab1 = f.tab->TabBar()->tabRect(1);
        const QRect tab2 = f.tab->TabBar()->tabRect(2);
        QVERIFY(countIn(tab0, qRgb(0, 0, 255)) > 0);
        QCOMPARE(countIn(tab0, qRgb(0, 255, 0)), 0);
        QVERIFY(countIn(tab1, qRgb(0, 255, 0)) > 0);
        QVERIFY(countIn(tab2, qRgb(255, 0, 0)) > 0);
        QCOMPARE(countIn(tab2, qRgb(0, 255, 0)), 0);
        // Below the top band the tab is filled with the button face.
        const QRgb face = f.tab->palette().color(QPalette::Button).rgb();
        QCOMPARE(image.pixel(tab1.left() + 2, tab1.top() + CTabCtrlEx::kEdgeHeight), face);
        // Titles of unselected tabs sit at the bottom, the selected one in the middle.
        auto firstRowWith = [&](QRect r, QRgb colour) {
            for (int y = r.top(); y <= r.bottom(); ++y) {
                if (countIn(QRect(r.left(), y, r.width(), 1), colour) > 0)
                    return y - r.top();
            }
            // The counts above already found both colours in their tabs, so -1 cannot slip into
            // the comparison below.
            return -1;
        };
        // Rows are counted from each tab's own top, so the larger number is the lower title.
        QVERIFY(firstRowWith(tab1, qRgb(0, 255, 0)) > firstRowWith(tab0, qRgb(0, 0, 255)));
    }

    void fontStylesPickTheBolderFontForTheRow() {
        CTabCtrlEx tab;
        tab.SetFontStyles(700, false, false, 400, true, false);
        QCOMPARE(tab.TabBar()->font().weight(), QFont::Bold);
        // Now the second set of three is the bolder one, and its underline comes with it.
        tab.SetFontStyles(400, false, false, 700, false, true);
        QCOMPARE(tab.TabBar()->font().weight(), QFont::Bold);
        QVERIFY(tab.TabBar()->font().underline());
        QFont big = tab.font(), small = tab.font();
        big.setPixelSize(20);
        small.setPixelSize(10);
        tab.SetFonts(small, big, small);
        QCOMPARE(tab.TabBar()->font().pixelSize(), 20);
        QVERIFY(tab.TabBar()->height() > QFontMetrics(small).height() + 6);
    }
};

QTEST_MAIN(TestTabCtrlEx)
#include "tst_tabctrlex.moc"
