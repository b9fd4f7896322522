/*
 * Keeps one checkable button per board and redraws it from the board's core, so a board's state is
 * read anew and not stored here. AddBoard ties the core's signals to Refresh, which writes only
 * what differs. Arrange does the layout by hand: with apply false it only measures, for the size
 * hints, and with apply true it also moves the buttons. The bar never resizes itself: rowsChanged
 * asks the window around it for the new height.
 */
#include "gui/BoardBar.h"

#include <QAction>
#include <QButtonGroup>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <algorithm>

#include "core/AlarmMonitor.h"
#include "core/Instrument.h"
#include "core/ProtocolBinding.h"

namespace {

constexpr int kMargin = 2;
constexpr int kSpacing = 4;
// An entry's lines are cut (with "...") beyond this many average characters.
constexpr int kLineChars = 26;

// The alarm pink of the status bar and the sensor panel.
const QColor kAlarmColour(255, 180, 180);

QColor DotColour(BoardBar::LinkState state) {
    switch (state) {
        case BoardBar::LinkState::Connected:
            return {0, 160, 60};
        case BoardBar::LinkState::Connecting:
            return {230, 160, 0};
        case BoardBar::LinkState::Lost:
            return {210, 20, 20};
        case BoardBar::LinkState::None:
            break;
    }
    return {150, 150, 150};
}

// The 9 pixel circle starts at 1.5 and its 1 pixel outline straddles the edge, so the drawing
// spans 1 to 11 of the 12 pixels and is not cut off.
QIcon Dot(BoardBar::LinkState state) {
    QPixmap picture(12, 12);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(DotColour(state).darker(140), 1));
    painter.setBrush(DotColour(state));
    painter.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return QIcon(picture);
}

}  // namespace

BoardBar::BoardBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("boardBar"));
    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    m_add = new QToolButton(this);
    m_add->setObjectName(QStringLiteral("addBoardButton"));
    m_add->setToolButtonStyle(Qt::ToolButtonTextOnly);
}

// The order decides: a link being opened counts as connecting even while the watch for a lost port
// runs, and a board is lost only when it is neither connecting nor connected.
BoardBar::LinkState BoardBar::StateOf(Instrument& board) {
    const CDeviceLink& link = board.Link();
    if (link.IsConnecting())
        return LinkState::Connecting;
    if (link.IsConnected())
        return LinkState::Connected;
    // The core watches for a lost port's return until the next connect.
    if (board.ReturnWatch().IsWatching())
        return LinkState::Lost;
    return LinkState::None;
}

QString BoardBar::StateText(LinkState state) {
    switch (state) {
        case LinkState::Connected:
            return tr("connected");
        case LinkState::Connecting:
            return tr("connecting");
        case LinkState::Lost:
            return tr("lost");
        case LinkState::None:
            break;
    }
    return tr("no board");
}

QString BoardBar::SummaryOf(Instrument& board) {
    QStringList parts{StateText(StateOf(board))};
    const int alarms = board.Alarms().UnacknowledgedCount();
    if (alarms > 0)
        parts << (alarms == 1 ? tr("1 alarm") : tr("%1 alarms").arg(alarms));
    if (const ProtocolRunner* runner = board.Protocols().Runner(); runner && runner->IsActive()) {
        const QString name = runner->CurrentProtocol().name;
        const bool held = runner->GetState() == ProtocolRunner::State::Held;
        parts << (held ? tr("held %1") : tr("running %1"))
                     .arg(name.isEmpty() ? tr("a protocol") : name);
    }
    return parts.join(QStringLiteral(", "));
}

void BoardBar::AddBoard(Instrument* board, QMenu* menu) {
    auto* button = new QToolButton(this);
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setPopupMode(QToolButton::MenuButtonPopup);
    button->setMenu(menu);
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QToolButton::customContextMenuRequested, this,
            [button, menu](const QPoint& at) { menu->popup(button->mapToGlobal(at)); });
    connect(button, &QToolButton::clicked, this, [this, board] { emit boardChosen(board); });
    m_group->addButton(button);
    m_entries.push_back({board, button});
    // The slots keep a copy of the entry, as a reference into m_entries would dangle once the
    // vector grows or erases. The button is the context of the connections, so they end when it is
    // deleted.
    const Entry entry = m_entries.back();
    // Each refresh of the core (every 100 ms) and each new name.
    connect(board, &Instrument::refreshed, button, [this, entry] { Refresh(entry); });
    connect(board, &Instrument::nameChanged, button, [this, entry] { Refresh(entry); });
    connect(&board->Alarms(), &AlarmMonitor::alarmsChanged, button,
            [this, entry] { Refresh(entry); });
    Refresh(entry);
    button->show();
    Arrange(width(), true);
    emit rowsChanged();
}

void BoardBar::RemoveBoard(Instrument* board) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [board](const Entry& e) { return e.board == board; });
    if (it == m_entries.end())
        return;
    QToolButton* button = it->button;
    m_entries.erase(it);
    m_group->removeButton(button);
    // Its menu may be what asked for the removal: gone once that has returned.
    button->hide();
    button->deleteLater();
    Arrange(width(), true);
    emit rowsChanged();
}

void BoardBar::SetCurrent(Instrument* board) {
    const Entry* current = EntryOf(board);
    if (current == nullptr)
        return;
    // Checking one button of the exclusive group releases the one checked before. It sends no
    // clicked signal, so boardChosen is not emitted again.
    current->button->setChecked(true);
    // The board shown in bold as well: pressed alone reads little in some styles.
    for (const Entry& entry : m_entries) {
        QFont font = entry.button->font();
        font.setBold(&entry == current);
        entry.button->setFont(font);
    }
    // Bold text is wider and can push an entry into another row. height() is still the old height,
    // as Arrange moves only the buttons.
    const int rows = height();
    if (Arrange(width(), true) != rows)
        emit rowsChanged();
}

void BoardBar::SetAddAction(QAction* action) {
    m_add->setDefaultAction(action);
    Arrange(width(), true);
}

Instrument* BoardBar::BoardAt(int index) const {
    return index >= 0 && index < Count() ? m_entries[std::size_t(index)].board : nullptr;
}

QToolButton* BoardBar::Button(const Instrument* board) const {
    const Entry* entry = EntryOf(board);
    return entry ? entry->button : nullptr;
}

const BoardBar::Entry* BoardBar::EntryOf(const Instrument* board) const {
    for (const Entry& entry : m_entries) {
        if (entry.board == board)
            return &entry;
    }
    return nullptr;
}

// Runs about every 100 ms for each board, so text, dot, tooltip and palette are compared first and
// set only on a change, which spares needless repaints and layouts.
void BoardBar::Refresh(const Entry& entry) {
    Instrument& board = *entry.board;
    const LinkState state = StateOf(board);
    const QString summary = SummaryOf(board);
    const QFontMetrics metrics = entry.button->fontMetrics();
    const int most = metrics.averageCharWidth() * kLineChars;
    const QString text = metrics.elidedText(board.Name(), Qt::ElideRight, most) + u'\n' +
                         metrics.elidedText(summary, Qt::ElideRight, most);
    const bool alarms = board.Alarms().UnacknowledgedCount() > 0;
    const QString port = board.Link().portName;
    const QString tip = port.isEmpty() ? tr("%1: %2").arg(board.Name(), summary)
                                       : tr("%1 on %2: %3").arg(board.Name(), port, summary);
    const bool resized = text != entry.button->text();
    if (resized)
        entry.button->setText(text);
    // A new button has no pvState, which reads as 0, the same as LinkState::None. Without the test
    // for a missing icon, a board added with no link would get no dot.
    if (entry.button->property("pvState").toInt() != int(state) || entry.button->icon().isNull()) {
        entry.button->setIcon(Dot(state));
        entry.button->setProperty("pvState", int(state));
    }
    if (entry.button->toolTip() != tip)
        entry.button->setToolTip(tip);
    if (entry.button->property("pvAlarms").toBool() != alarms) {
        entry.button->setProperty("pvAlarms", alarms);
        // Starts from the bar's own palette, so once the alarms are acknowledged the button gets
        // its normal colour back.
        QPalette colours = palette();
        if (alarms)
            colours.setColor(QPalette::Button, kAlarmColour);
        entry.button->setPalette(colours);
    }
    if (resized && Arrange(width(), true) != height())
        emit rowsChanged();
}

// Places the widgets from left to right and wraps like text. With width 200 and three widgets of
// 90 by 30, the first is at x 2 and the second at 96, ending at 186, within the limit of 198. The
// third would end at 190 + 90 = 280, so it starts a new row at y 2 + 30 + 4 = 36, and the height
// returned is 36 + 30 + 2 = 68.
int BoardBar::Arrange(int width, bool apply) const {
    int x = kMargin;
    int y = kMargin;
    int rowHeight = 0;
    auto place = [&](QWidget* widget) {
        const QSize size = widget->sizeHint();
        // A widget too wide for the row does not wrap when it is already at the start, as that
        // would only add an empty gap above it.
        if (x > kMargin && x + size.width() > width - kMargin) {
            x = kMargin;
            y += rowHeight + kSpacing;
            rowHeight = 0;
        }
        if (apply)
            widget->setGeometry(x, y, size.width(), size.height());
        x += size.width() + kSpacing;
        rowHeight = std::max(rowHeight, size.height());
    };
    for (const Entry& entry : m_entries)
        place(entry.button);
    place(m_add);
    // The add button is as high as the entries of its row.
    if (apply && !m_entries.empty())
        m_add->resize(m_add->width(), m_entries.back().button->height());
    return y + rowHeight + kMargin;
}

int BoardBar::heightForWidth(int width) const {
    return Arrange(width, false);
}

// The width of everything in one row, with margins and gaps counted as Arrange counts them. One
// entry of 90 and an add button of 60 give 2 + 94 + 60 + 2 = 158; the button then ends at 156,
// exactly the limit, and does not wrap.
QSize BoardBar::sizeHint() const {
    int wide = kMargin;
    for (const Entry& entry : m_entries)
        wide += entry.button->sizeHint().width() + kSpacing;
    wide += m_add->sizeHint().width() + kMargin;
    return {wide, heightForWidth(wide)};
}

QSize BoardBar::minimumSizeHint() const {
    int widest = m_add->sizeHint().width();
    for (const Entry& entry : m_entries)
        widest = std::max(widest, entry.button->sizeHint().width());
    return {widest + 2 * kMargin, heightForWidth(widest + 2 * kMargin)};
}

void BoardBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Arrange(width(), true);
}
