#include "gui/historyplot/SessionBrowser.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "record/SessionFolder.h"
#include "record/SessionReader.h"

namespace {

// The path is stored in the Start cell alone, so it must be read from that column whatever cell is
// current.
constexpr int kPathRole = Qt::UserRole + 1;
// Raw numbers or lower-cased text to sort by: as display text, a length of 10:00:00 would come
// before 9:00:00.
constexpr int kSortRole = Qt::UserRole + 2;

// Negative lengths count as zero and fractions are cut off: 3725.9 s becomes 3725 and gives
// 1:02:05. Hours are neither padded nor wrapped at a day.
QString LengthText(double seconds) {
    const qint64 s = qint64(std::max(0.0, seconds));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Every word of the filter in some column of the row, in any case.
class WordFilter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    // Splits at white space and drops empty parts, so a blank filter leaves no words and every row
    // passes.
    void SetWords(const QString& text) {
        m_words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        QString all;
        // Joins the display text of the columns; the line feed between them keeps a word from
        // matching across two neighbouring cells.
        for (int c = 0; c < sourceModel()->columnCount(); ++c)
            all += sourceModel()->index(row, c, parent).data().toString() + QLatin1Char('\n');
        for (const QString& word : m_words) {
            if (!all.contains(word, Qt::CaseInsensitive))
                return false;
        }
        return true;
    }

private:
    QStringList m_words;
};

}  // namespace

SessionBrowser::SessionBrowser(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Open session"));
    auto* layout = new QVBoxLayout(this);
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("sessionFilter"));
    m_filter->setPlaceholderText(tr("Filter: a protocol, a date (2026-12-15), a note..."));
    m_filter->setClearButtonEnabled(true);
    layout->addWidget(m_filter);

    m_model = new QStandardItemModel(0, ColumnCount, this);
    m_model->setHorizontalHeaderLabels({tr("Start"), tr("Length"), tr("Board"), tr("Drivers"),
                                        tr("Protocol"), tr("Size"), tr("Notes")});
    auto* proxy = new WordFilter(this);
    proxy->setSourceModel(m_model);
    proxy->setSortRole(kSortRole);
    m_proxy = proxy;
    connect(m_filter, &QLineEdit::textChanged, this,
            [proxy](const QString& text) { proxy->SetWords(text); });

    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("sessionTable"));
    m_view->setModel(m_proxy);
    m_view->setSortingEnabled(true);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several sessions, of one board or of several, go on one plot together.
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->verticalHeader()->setVisible(false);
    m_view->horizontalHeader()->setStretchLastSection(true);
    m_view->sortByColumn(Start, Qt::DescendingOrder);
    layout->addWidget(m_view, 1);
    // Enter, in the table or the filter box, presses Open: the dialog's default.
    connect(m_view, &QAbstractItemView::doubleClicked, this, [this] { OpenCurrent(); });

    m_status = new QLabel(this);
    layout->addWidget(m_status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Open | QDialogButtonBox::Cancel, this);
    QPushButton* add = buttons->addButton(tr("Add to plot"), QDialogButtonBox::ActionRole);
    add->setObjectName(QStringLiteral("addToPlot"));
    add->setToolTip(tr("Show the chosen sessions beside those on the plot, on one time axis"));
    connect(add, &QPushButton::clicked, this, &SessionBrowser::AddCurrent);
    QPushButton* other = buttons->addButton(tr("Other file..."), QDialogButtonBox::ActionRole);
    connect(other, &QPushButton::clicked, this, [this] {
        const QString path = chooseFile ? chooseFile(m_folder) : QString();
        if (!path.isEmpty()) {
            emit sessionsChosen({path});
            accept();
        }
    });
    buttons->button(QDialogButtonBox::Open)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &SessionBrowser::OpenCurrent);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(860, 420);
}

void SessionBrowser::SetFolder(const QString& folder) {
    m_folder = folder;
    m_model->removeRows(0, m_model->rowCount());
    const QList<QFileInfo> files = SessionFolder::Sessions(folder);
    for (const QFileInfo& file : files) {
        const QString path = file.absoluteFilePath();
        const SessionReader reader(path);
        if (!reader.IsOpen())
            continue;  // not a session of this program, or not readable: nothing to open
        const SessionReader::Summary summary = reader.ReadSummary();
        const qint64 size = SessionFolder::SessionSize(path);
        QList<QStandardItem*> row;
        for (int c = 0; c < ColumnCount; ++c)
            row << new QStandardItem;
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(summary.startUtcMs).toLocalTime();
        row[Start]->setText(start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                            (summary.ended ? QString() : tr(" (unfinished)")));
        row[Start]->setData(summary.startUtcMs, kSortRole);
        row[Start]->setData(path, kPathRole);
        row[Start]->setToolTip(path);
        row[Length]->setText(LengthText(summary.seconds));
        row[Length]->setData(summary.seconds, kSortRole);
        row[Board]->setText(summary.Board());
        if (!summary.boardIdentity.isEmpty())
            row[Board]->setToolTip(summary.boardIdentity);
        QString drivers = summary.drivers.join(QStringLiteral(", "));
        if (!summary.firmwareDate.isEmpty())
            drivers += (drivers.isEmpty() ? QString() : QStringLiteral("; ")) +
                       tr("firmware %1").arg(summary.firmwareDate);
        row[Drivers]->setText(drivers);
        row[Protocol]->setText(summary.protocolName);
        row[Size]->setText(QLocale().formattedDataSize(size));
        row[Size]->setData(size, kSortRole);
        row[Notes]->setText(summary.notes.join(QStringLiteral("; ")));
        row[Notes]->setToolTip(summary.notes.join(QLatin1Char('\n')));
        for (int c : {Board, Drivers, Protocol, Notes})
            row[c]->setData(row[c]->text().toLower(), kSortRole);
        row[Length]->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row[Size]->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_model->appendRow(row);
    }
    m_view->resizeColumnsToContents();
    m_status->setText(files.isEmpty()
                          ? tr("No sessions in %1. Connect to a board to record one, or choose "
                               "another file.")
                                .arg(folder)
                          : tr("%1 sessions in %2").arg(m_model->rowCount()).arg(folder));
    if (RowCount() > 0)
        m_view->setCurrentIndex(m_proxy->index(0, 0));
}

// Setting the box's text emits textChanged, which passes the words to the proxy, so box and rows
// agree.
void SessionBrowser::SetFilter(const QString& text) {
    m_filter->setText(text);
}

void SessionBrowser::FocusFilter() {
    m_filter->setFocus();
    m_filter->selectAll();
}

// An out-of-range row gives an invalid index and so an empty path.
QString SessionBrowser::PathAt(int row) const {
    return m_proxy->index(row, Start).data(kPathRole).toString();
}

int SessionBrowser::RowCount() const {
    return m_proxy->rowCount();
}

QStringList SessionBrowser::ChosenPaths() const {
    QList<int> rows;
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows())
        rows << index.row();
    if (rows.isEmpty()) {
        // The filter may have taken the current row away: then the first one left.
        const QModelIndex current = m_view->currentIndex();
        rows << (current.isValid() ? current.row() : 0);
    }
    std::sort(rows.begin(), rows.end());
    QStringList paths;
    for (int row : rows) {
        if (row < RowCount())
            paths << PathAt(row);
    }
    return paths;
}

void SessionBrowser::OpenCurrent() {
    const QStringList paths = ChosenPaths();
    if (paths.isEmpty())
        return;
    emit sessionsChosen(paths);
    accept();
}

void SessionBrowser::AddCurrent() {
    const QStringList paths = ChosenPaths();
    if (paths.isEmpty())
        return;
    emit sessionsAdded(paths);
    accept();
}
