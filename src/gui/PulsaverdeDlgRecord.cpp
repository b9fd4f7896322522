// The main window's session record: every connection recorded from the
// moment the board has identified itself, a notice when the record stops
// (once: the record tells it once), and the History button that shows the
// session in the history plot.
#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "board/Quantities.h"
#include "core/SessionBinding.h"
#include "gui/PulsaverdeDlg.h"
#include "gui/historyplot/HistoryPlotLoader.h"
#include "gui/widgets/InputGuards.h"
#include "gui/widgets/TabCtrlEx.h"
#include "gui/widgets/UserPrompts.h"

// The provider and the slot lists only feed the session object, and what comes back to the window
// is its recordingFailed signal. The strip built here is hidden until that signal arrives.
void CPulsaverdeDlg::InstallSessionRecord() {
    // The provider reads slotKind each time it is asked, so the keys follow the slots' present
    // kinds, in slot order.
    m_instrument.Session().SetSlotsProvider([this] {
        QStringList keys;
        for (SensorKind kind : slotKind)
            keys << QuantityKey(kind);
        return keys;
    });
    // After the window's own handler, which sets the slot's kind.
    for (QComboBox* list : m_slotList)
        ConnectCommittedChoice(list, [this](int) { m_instrument.Session().UpdateSlots(); });
    // A strip over the foot of the tabs, as the alarm banner: no box, so the
    // window is never stopped and keeps the focus; the record has stopped
    // already, the user reads why when they look and closes the strip.
    auto* notice = new QFrame(this);
    // No member keeps the strip or its label; the object names let findChild reach them.
    notice->setObjectName(QStringLiteral("recordNotice"));
    notice->setAutoFillBackground(true);
    QPalette colours = notice->palette();
    // Background and text colour are set together, so the text stays readable under a dark desktop
    // palette too. The Window colour shows because the frame fills its own background.
    colours.setColor(QPalette::Window, QColor(255, 236, 179));
    colours.setColor(QPalette::WindowText, Qt::black);
    notice->setPalette(colours);
    notice->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(notice);
    layout->setContentsMargins(6, 2, 6, 2);
    auto* text = new QLabel(notice);
    text->setObjectName(QStringLiteral("recordNoticeText"));
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    auto* close = new QPushButton(QStringLiteral("Close"), notice);
    close->setAutoDefault(false);
    layout->addWidget(close);
    connect(close, &QPushButton::clicked, notice, &QWidget::hide);
    notice->hide();
    connect(&m_instrument.Session(), &SessionBinding::recordingFailed, this,
            [this, notice, text](const QString& message) {
                // The text goes in before the strip is measured, since the wrapped label's height
                // depends on it.
                text->setText(message);
                // The strip is in no layout, so its place is worked out anew at each notice. It
                // takes the tab's width and is centred on its height: a tab at y 100, 400 high,
                // with a strip of 40 gives 100 + 200 - 20 = 280.
                const QRect tab = m_tab->geometry();
                const int height =
                    qMax(notice->sizeHint().height(), notice->heightForWidth(tab.width()));
                notice->setGeometry(tab.x(), tab.y() + tab.height() / 2 - height / 2, tab.width(),
                                    height);
                notice->show();
                notice->raise();
            });

    // A click opens the plot; the arrow offers where the record goes and how
    // much of the disk it may take.
    auto* history = new QToolButton(this);
    history->setObjectName(QStringLiteral("historyButton"));
    history->setPopupMode(QToolButton::MenuButtonPopup);
    auto* open = new QAction(QStringLiteral("History..."), history);
    open->setToolTip(
        QStringLiteral("Every value and event of this connection and of past sessions"));
    connect(open, &QAction::triggered, this, &CPulsaverdeDlg::OnHistory);
    history->setDefaultAction(open);
    auto* menu = new QMenu(history);
    // The same action is the button's default and the menu's first entry, so one connection serves
    // both.
    menu->addAction(open);
    menu->addAction(QStringLiteral("Open session..."), this, [this] {
        OnHistory();
        // m_history is still null when the plot could not be created; OnHistory has shown the
        // error by then.
        if (m_history != nullptr)
            QMetaObject::invokeMethod(m_history, "ShowBrowser");
    });
    menu->addAction(QStringLiteral("Note..."), this, [this] {
        bool ok = false;
        const QString note = QInputDialog::getText(
            this, QStringLiteral("Session record"),
            QStringLiteral("A note for the record, at this moment:"), QLineEdit::Normal, {}, &ok);
        // Cancel leaves ok false, and a note of nothing but spaces is dropped.
        if (ok && !note.trimmed().isEmpty())
            m_instrument.Session().RecordUserNote(note.trimmed());
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Data folder..."), this, [this] {
        const QString folder = Prompts().PickFolder(this);
        if (folder.isEmpty())
            return;
        // The present settings are taken and one field changed, so the size limit survives a
        // change of folder, and the folder a change of limit below.
        RecordSettings settings = m_instrument.Session().Settings();
        settings.dataFolder = folder;
        SaveRecordSettings(settings);
        m_instrument.Session().SetSettings(settings);  // from the next connection on
    });
    menu->addAction(QStringLiteral("Folder size limit..."), this, [this] {
        RecordSettings settings = m_instrument.Session().Settings();
        bool ok = false;
        // The upper limit, 1 << 24, is 16777216 MB and fits an int; the arrows step by 256 MB.
        const int mb = QInputDialog::getInt(
            this, QStringLiteral("Session record"),
            QStringLiteral("Most the sessions in the data folder may take, in MB; the oldest "
                           "go first:"),
            int(settings.folderCapMB), int(RecordSettings::kMinFolderCapMB), 1 << 24, 256, &ok);
        if (!ok)
            return;
        settings.folderCapMB = quint32(mb);
        SaveRecordSettings(settings);
        m_instrument.Session().SetSettings(settings);
    });
    history->setMenu(menu);
    m_template.Place(history, 0, 136, 85, 40, 14);
    m_template.SetAnchors(history, CDialogTemplate::Anchor::FollowRight);
}

// The factory holds its own copy of the list, while OnHistory reads m_moduleFolders when it first
// creates the plot. A plot that exists already is not loaded again.
void CPulsaverdeDlg::UseModulesFrom(const QStringList& folders) {
    m_moduleFolders = folders;
    m_instrument.Session().SetFactory(
        [folders](QString* error) { return SessionRecordLoader::Create(folders, error); });
}

// Creates the plot on first use and keeps it for later clicks. After a failure m_history stays
// null, so the next click tries again.
void CPulsaverdeDlg::OnHistory() {
    if (m_history == nullptr) {
        QString error;
        QWidget* plot = HistoryPlotLoader::Create(
            this, m_moduleFolders.isEmpty() ? HistoryPlotLoader::DefaultFolders() : m_moduleFolders,
            &error);
        if (plot == nullptr) {
            Prompts().MessageBox(this, error, QStringLiteral("Error"), QMessageBox::Critical,
                                 QMessageBox::Ok);
            return;
        }
        // The Window flag makes the plot a window of its own even when it has a parent.
        plot->setWindowFlag(Qt::Window);
        plot->setWindowTitle(QStringLiteral("History"));
        plot->resize(900, 560);
        m_history = plot;
    }
    // The plot is known here only as a QWidget, so its methods are called by name. A changed name
    // or argument type is not caught by the compiler: the call then fails at run time. The folder
    // is sent at each click, as the menu may have changed it.
    QMetaObject::invokeMethod(m_history, "SetDataFolder",
                              Q_ARG(QString, m_instrument.Session().DataFolder()));
    const QString path = m_instrument.Session().CurrentPath();
    // The property remembers the session last opened from here. A second click during the same
    // session only brings the window forward; a new path opens and is followed. With no current
    // session the path is empty and nothing is opened.
    if (!path.isEmpty() && m_history->property("pvShownSession").toString() != path) {
        QMetaObject::invokeMethod(m_history, "OpenSession", Q_ARG(QString, path));
        QMetaObject::invokeMethod(m_history, "SetFollow", Q_ARG(bool, true));
        m_history->setProperty("pvShownSession", path);
    }
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}
