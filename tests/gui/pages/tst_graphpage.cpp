#include <QImage>
#include <QtTest>

#include "gui/pages/GraphPage.h"
#include "gui/pages/GraphPageIds.h"
#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TimeChart.h"

class TestGraphPage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { CDialogTemplate::InstallFontSubstitutions(); }

    void chartFillsTheFrameAndStepsWhileHidden() {
        CGraphPage page;
        page.InitDialog();
        QCOMPARE(page.GetDlgItem(GraphPageIds::kChart), page.m_chart);
        QCOMPARE(page.m_chart->geometry(), page.Template().Map(2, 2, 276, 296));
        QCOMPARE(page.StepTimer().interval(), CGraphPage::kStepMs);
        QVERIFY(page.StepTimer().isActive());
        // InitChart ran after placing: its picture covers the placed size.
        QVERIFY(page.m_chart->Picture().width() >= page.m_chart->width());
        QVERIFY(page.m_chart->Picture().height() >= page.m_chart->height());

        // The page is never shown: its timer still advances the chart.
        QVERIFY(!page.isVisible());
        page.m_chart->flowValue = 1.0f;
        page.m_chart->pressureValue = 0.6f;
        const QImage before = page.m_chart->Picture().toImage();
        QTRY_VERIFY_WITH_TIMEOUT(page.m_chart->Picture().toImage() != before, 10000);

        // And the timer message for timer 1 is one step.
        const QImage stepped = page.m_chart->Picture().toImage();
        page.OnTimer(CGraphPage::kStepTimer);
        QVERIFY(page.m_chart->Picture().toImage() != stepped);
    }
};

QTEST_MAIN(TestGraphPage)
#include "tst_graphpage.moc"
