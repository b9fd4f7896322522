// The main window's layout without a board: its least size, a larger window
// given to the chart and the steps table, the alarm banner's own room, every
// text whole, and the status bar's panes.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

#include "core/AlarmMonitor.h"
#include "gui/MainDlgIds.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/pages/ControlPage.h"
#include "gui/pages/DataLoggingPage.h"
#include "gui/pages/GraphPage.h"
#include "gui/pages/ProtocolPage.h"
#include "gui/pages/ProtocolPageIds.h"
#include "gui/safety/AlarmBanner.h"
#include "gui/safety/SafetyControls.h"
#include "gui/widgets/DialogTemplate.h"
#include "gui/widgets/TabCtrlEx.h"
#include "gui/widgets/TimeChart.h"
#include "settings/SettingsStore.h"
#include "support/FakePrompts.h"
#include "support/TestEnvironment.h"

namespace {

QRect InWindow(const QWidget* widget, const QWidget* window) {
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// The container's shown controls, group boxes left out (they hold others).
QList<QWidget*> ShownControls(const QWidget* container) {
    QList<QWidget*> controls;
    for (QWidget* child : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isHidden() && !child->isWindow() && qobject_cast<QGroupBox*>(child) == nullptr)
            controls << child;
    }
    return controls;
}

QString Describe(const QWidget* widget) {
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    else if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        text = button->text();
    return QStringLiteral("%1 \"%2\" id %3 at %4,%5 %6x%7")
        .arg(QString::fromLatin1(widget->metaObject()->className()), text,
             widget->property("controlId").toString())
        .arg(widget->x())
        .arg(widget->y())
        .arg(widget->width())
        .arg(widget->height());
}

// No two of the container's shown controls overlap, and each lies inside it.
void VerifyNoOverlap(const QWidget* container) {
    const QList<QWidget*> controls = ShownControls(container);
    for (int i = 0; i < controls.size(); ++i) {
        QVERIFY2(
            container->rect().contains(controls[i]->geometry()),
            qPrintable(Describe(controls[i]) + QStringLiteral(" outside ") + Describe(container)));
        for (int j = i + 1; j < controls.size(); ++j) {
            // The templates let some rectangles share a dialog unit (the valves'
            // rows): a strip that thin is no overlap.
            const QRect shared = controls[i]->geometry() & controls[j]->geometry();
            QVERIFY2(shared.isEmpty() || qMin(shared.width(), shared.height()) <= 2,
                     qPrintable(Describe(controls[i]) + QStringLiteral(" over ") +
                                Describe(controls[j])));
        }
    }
}

// The text the widget shows fits it, with the style's own margins.
QString CutText(const QWidget* widget) {
    const QFontMetrics fm(widget->font());
    if (auto* label = qobject_cast<const QLabel*>(widget)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText)
            return {};
        if (label->wordWrap())
            return label->heightForWidth(label->width()) <= label->height() ? QString()
                                                                            : label->text();
        return fm.horizontalAdvance(label->text()) <= label->contentsRect().width() ? QString()
                                                                                    : label->text();
    }
    if (qobject_cast<const QCheckBox*>(widget) != nullptr ||
        qobject_cast<const QRadioButton*>(widget) != nullptr) {
        // Their size hint is the indicator, the spacing and the text, nothing more.
        return widget->sizeHint().width() <= widget->width()
                   ? QString()
                   : qobject_cast<const QAbstractButton*>(widget)->text();
    }
    if (auto* button = qobject_cast<const QPushButton*>(widget)) {
        const int margin = widget->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, widget);
        return fm.horizontalAdvance(button->text()) + margin <= button->width() ? QString()
                                                                                : button->text();
    }
    if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        const int room =
            combo->style()
                ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
                .width();
        for (int i = 0; i < combo->count(); ++i) {
            if (fm.horizontalAdvance(combo->itemText(i)) > room)
                return combo->itemText(i);
        }
    }
    return {};
}

}  // namespace

class TestWindowLayout : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    std::unique_ptr<CFakePrompts> m_prompts;
    std::unique_ptr<CPulsaverdeDlg> m_dlg;

    void StartWindow() {
        SaveMainSettings(QString(), false);
        m_dlg = std::make_unique<CPulsaverdeDlg>();
        m_dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
        QCoreApplication::processEvents();
    }
    void ResizeTo(const QSize& size) {
        m_dlg->resize(size);
        QTRY_COMPARE(m_dlg->size(), size);
        QCoreApplication::processEvents();
    }
    QWidget* Page(int index) const { return m_dlg->TabCtrl()->Page(index); }
    void ShowPage(const QWidget* page) {
        for (int index = 0; index < m_dlg->TabCtrl()->PageCount(); ++index) {
            if (Page(index) == page)
                m_dlg->TabCtrl()->SetCurrentIndex(index);
        }
        QCoreApplication::processEvents();
    }
    CTimeChart* Chart() const { return m_dlg->GraphPage()->m_chart; }
    QTreeWidget* Steps() const {
        return m_dlg->ProtocolPage()->Item<QTreeWidget>(ProtocolPageIds::kSteps);
    }
    // Two alarms waiting: the banner shows the latest and counts the other.
    void RaiseAlarms() {
        AlarmSettings settings;
        for (SensorKind kind : {SensorKind::Pressure, SensorKind::Analog1}) {
            AlarmRule& rule = settings.rules[int(kind)];
            rule.hasHigh = true;
            rule.high = 5;
            rule.holdMs = 0;
            rule.action = AlarmAction::Warn;
        }
        m_dlg->Core().Alarms().SetSettings(settings);
        m_dlg->Core().Alarms().OnValue(SensorKind::Pressure, 650);
        m_dlg->Core().Alarms().OnValue(SensorKind::Analog1, 9.5);
        QCoreApplication::processEvents();
        QVERIFY(m_dlg->Safety()->Banner()->isVisible());
        QVERIFY2(m_dlg->Safety()->Banner()->Text().contains(QStringLiteral("1 more")),
                 qPrintable(m_dlg->Safety()->Banner()->Text()));
    }
    // Every page's controls, each page shown in turn, neither overlap one
    // another nor the banner, and the window's own controls do not either.
    void VerifyEveryPageClear() {
        VerifyNoOverlap(m_dlg.get());
        if (QTest::currentTestFailed())
            return;
        const QRect banner = m_dlg->Safety()->Banner()->isVisible()
                                 ? m_dlg->Safety()->Banner()->geometry()
                                 : QRect();
        for (int index = 0; index < m_dlg->TabCtrl()->PageCount(); ++index) {
            m_dlg->TabCtrl()->SetCurrentIndex(index);
            QCoreApplication::processEvents();
            QWidget* page = Page(index);
            VerifyNoOverlap(page);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(m_dlg->rect().contains(InWindow(page, m_dlg.get())));
            for (QWidget* control : page->findChildren<QWidget*>()) {
                if (!control->isVisible() || banner.isNull())
                    continue;
                QVERIFY2(!InWindow(control, m_dlg.get()).intersects(banner),
                         qPrintable(Describe(control) + QStringLiteral(" under the banner")));
            }
        }
    }

private slots:
    void initTestCase() {
        IsolateEnvironment(m_home, m_runtime);
        CDialogTemplate::InstallFontSubstitutions();
    }
    void init() { m_prompts = std::make_unique<CFakePrompts>(); }
    void cleanup() {
        if (m_dlg)
            m_dlg->OnClose();
        m_dlg.reset();
        m_prompts.reset();
    }

    // The documented size is the least: the window can be made larger and
    // maximised, not smaller.
    void leastSizeIsTheTemplateSize() {
        StartWindow();
        const CDialogTemplate& t = m_dlg->Template();
        QCOMPARE(m_dlg->minimumSize(), m_dlg->size());
        QCOMPARE(m_dlg->width(), t.MapX(295));
        QVERIFY(m_dlg->height() >= t.MapY(430));
        QVERIFY(m_dlg->maximumWidth() > 4000 && m_dlg->maximumHeight() > 4000);
        QVERIFY(m_dlg->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        // The chart as its template places it.
        QCOMPARE(Chart()->size(), m_dlg->GraphPage()->Template().Map(2, 2, 276, 296).size());
        VerifyEveryPageClear();
    }

    // A larger window gives its room to the tabs, the chart and the steps;
    // back at the least size every control is where it was.
    void largerWindowGrowsChartAndSteps_data() {
        QTest::addColumn<QSize>("grow");
        QTest::newRow("1366x768 screen") << QSize(500, 40);
        QTest::newRow("1920x1080 screen") << QSize(1000, 330);
        QTest::newRow("wider only") << QSize(300, 0);
        QTest::newRow("taller only") << QSize(0, 200);
    }
    void largerWindowGrowsChartAndSteps() {
        QFETCH(QSize, grow);
        StartWindow();
        const QSize least = m_dlg->size();
        QList<QPair<QWidget*, QRect>> places;
        // The template's controls and the window's own parts (the inner parts of
        // compound controls are laid out by them when shown).
        for (QWidget* widget : m_dlg->findChildren<QWidget*>()) {
            if (widget->property("controlId").isValid() || widget->parentWidget() == m_dlg.get())
                places.append({widget, widget->geometry()});
        }
        const QSize chart = Chart()->size();
        const QSize steps = Steps()->size();
        const QSize tab = m_dlg->TabCtrl()->size();

        ResizeTo(least + grow);
        QCOMPARE(m_dlg->TabCtrl()->size(), tab + grow);
        // A page hidden meanwhile is laid out when it is shown.
        for (QWidget* page : {static_cast<QWidget*>(m_dlg->GraphPage()),
                              static_cast<QWidget*>(m_dlg->ProtocolPage())}) {
            ShowPage(page);
        }
        QCOMPARE(Chart()->size(), chart + grow);
        QCOMPARE(Steps()->size(), steps + grow);
        // The chart's picture is laid out for its new size.
        QCOMPARE(Chart()->Image().size(), Chart()->size() + QSize(2, 2));
        VerifyEveryPageClear();
        if (QTest::currentTestFailed())
            return;

        ResizeTo(least);
        for (int index = 0; index < m_dlg->TabCtrl()->PageCount(); ++index)
            ShowPage(Page(index));
        for (const auto& [widget, rect] : places)
            QVERIFY2(widget->geometry() == rect, qPrintable(Describe(widget)));
    }

    // The chart keeps what it has drawn when the window grows: the newest
    // values are still at the right edge, at their height in the new plot.
    void chartKeepsItsTracesWhenResized() {
        StartWindow();
        CTimeChart* chart = Chart();
        chart->flowValue = CTimeChart::kFlowFullScale / 2;
        chart->pressureValue = 0;
        for (int i = 0; i < 20; ++i)
            chart->Advance();
        ShowPage(m_dlg->GraphPage());
        const QSize before = chart->size();
        ResizeTo(m_dlg->size() + QSize(200, 200));
        QCoreApplication::processEvents();
        QCOMPARE(chart->size(), before + QSize(200, 200));
        const QImage& image = chart->Image();
        const int middle = (chart->PlotTop() + chart->PlotBottom()) / 2;
        int black = 0;
        for (int x = chart->PlotRight() - 20; x < chart->PlotRight() - 1; ++x) {
            for (int y = middle - 1; y <= middle + 1; ++y)
                black += image.pixel(x, y) == qRgb(0, 0, 0) ? 1 : 0;
        }
        QVERIFY2(black >= 15, qPrintable(QString::number(black)));
    }

    // The banner takes its own room above the tabs: the window grows by it,
    // no control of any page lies under it, its text is whole; acknowledged,
    // the window gives the room back.
    void bannerTakesItsOwnRoom() {
        StartWindow();
        const QSize least = m_dlg->size();
        const QRect tab = m_dlg->TabCtrl()->geometry();
        RaiseAlarms();
        AlarmBanner* banner = m_dlg->Safety()->Banner();
        QTRY_VERIFY(m_dlg->height() > least.height());
        QCOMPARE(m_dlg->width(), least.width());
        QVERIFY(banner->geometry().bottom() < m_dlg->TabCtrl()->geometry().top());
        QCOMPARE(m_dlg->TabCtrl()->size(), tab.size());
        QVERIFY(banner->geometry().top() >= tab.top());
        for (QLabel* label : banner->findChildren<QLabel*>())
            QVERIFY2(CutText(label).isEmpty(), qPrintable(label->text()));
        QVERIFY(CutText(banner->AcknowledgeButton()).isEmpty());
        VerifyEveryPageClear();
        if (QTest::currentTestFailed())
            return;

        // A larger window: the banner still sits above the tabs.
        ResizeTo(m_dlg->size() + QSize(300, 100));
        VerifyEveryPageClear();
        if (QTest::currentTestFailed())
            return;
        ResizeTo(m_dlg->minimumSize());

        banner->AcknowledgeButton()->click();
        QCoreApplication::processEvents();
        QVERIFY(!banner->isVisible());
        QTRY_COMPARE(m_dlg->size(), least);
        QCOMPARE(m_dlg->minimumSize(), least);
        QCOMPARE(m_dlg->TabCtrl()->geometry(), tab);
    }

    // The slots' values show whole at the least size: four digits and the
    // longest unit, and the age of a silent stream.
    void slotValuesAreWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("flow") << "1299 ul/min";
        QTest::newRow("pressure") << "1000 mbar";
        QTest::newRow("silent") << "no data 99 s";
    }
    void slotValuesAreWhole() {
        QFETCH(QString, text);
        StartWindow();
        for (int slot = 0; slot < 4; ++slot) {
            auto* field = m_dlg->Item<QLineEdit>(MainDlg::kSlotValueIds[slot]);
            QVERIFY(field != nullptr);
            field->setText(text);
            QStyleOptionFrame option;
            option.initFrom(field);
            option.lineWidth =
                field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
            const QRect room =
                field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
            // The line edit keeps two pixels each side inside its contents.
            QVERIFY2(field->fontMetrics().horizontalAdvance(text) <= room.width() - 4,
                     qPrintable(QStringLiteral("%1 in %2 pixels").arg(text).arg(room.width() - 4)));
        }
    }

    // The message pane tells the data log file apart from the session record,
    // the whole path on hover; only what is wrong is coloured.
    void statusBarPanes() {
        StartWindow();
        using Pane = CPulsaverdeDlg::StatusPane;
        QCOMPARE(m_dlg->StatusText(Pane::kRecordPane), QStringLiteral("No session"));
        QCOMPARE(m_dlg->StatusText(Pane::kMessagePane), QStringLiteral("Data log off"));
        for (int pane : {Pane::kMessagePane, Pane::kRecordPane, Pane::kClockPane})
            QVERIFY(!m_dlg->StatusWarns(pane));

        const QString path = QStringLiteral("/home/lab/some folder/run 7.txt");
        emit m_dlg->DataLoggingPage()->logFileChanged(path);
        QCOMPARE(m_dlg->StatusText(Pane::kMessagePane), QStringLiteral("Data log: run 7.txt"));
        QCOMPARE(m_dlg->StatusToolTip(Pane::kMessagePane), QDir::toNativeSeparators(path));
        QVERIFY(!m_dlg->StatusWarns(Pane::kMessagePane));

        const QString refusal = QStringLiteral("No board is connected; pick its port first.");
        emit m_dlg->ControlPage()->commandRefused(refusal);
        QCOMPARE(m_dlg->StatusText(Pane::kMessagePane), refusal);
        QVERIFY(m_dlg->StatusWarns(Pane::kMessagePane));
        QVERIFY(m_dlg->StatusToolTip(Pane::kMessagePane).isEmpty());

        emit m_dlg->DataLoggingPage()->logFileChanged(QString());
        QCOMPARE(m_dlg->StatusText(Pane::kMessagePane), QStringLiteral("Data log off"));
        QVERIFY(!m_dlg->StatusWarns(Pane::kMessagePane));
        QCOMPARE(m_dlg->StatusText(Pane::kRecordPane), QStringLiteral("No session"));
    }

    // Every label, button, check box and list shows its whole text, at the
    // least size and larger (the environment sets the scale factor).
    void textsAreWhole_data() {
        QTest::addColumn<QSize>("grow");
        QTest::newRow("least size") << QSize();
        QTest::newRow("larger") << QSize(400, 200);
    }
    void textsAreWhole() {
        QFETCH(QSize, grow);
        StartWindow();
        if (!grow.isEmpty())
            ResizeTo(m_dlg->size() + grow);
        QStringList cut;
        auto walk = [&cut](QWidget* root) {
            for (QWidget* widget : root->findChildren<QWidget*>()) {
                if (!widget->isVisible())
                    continue;
                const QString text = CutText(widget);
                if (!text.isEmpty())
                    cut << Describe(widget) + QStringLiteral(": ") + text;
            }
        };
        walk(m_dlg.get());
        for (int index = 0; index < m_dlg->TabCtrl()->PageCount(); ++index) {
            m_dlg->TabCtrl()->SetCurrentIndex(index);
            QCoreApplication::processEvents();
            walk(Page(index));
        }
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(u'\n')));
    }
};

QTEST_MAIN(TestWindowLayout)
#include "tst_window_layout.moc"
