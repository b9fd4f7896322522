#pragma once

#include <QString>
#include <QWidget>
#include <vector>

class Instrument;
class QAction;
class QButtonGroup;
class QMenu;
class QToolButton;

// The lab window's row of boards, one entry each in the order added: its
// name, a dot for its link (connected, connecting, lost, none), the alarms
// that wait for the user and the protocol it runs, all read from the board's
// core whenever it refreshes. A click on an entry shows that board; its menu
// acts on that board alone. The entries wrap into further rows, so every
// board stays in sight however many there are.
class BoardBar : public QWidget {
    Q_OBJECT
public:
    enum class LinkState { None, Connecting, Connected, Lost };

    explicit BoardBar(QWidget* parent = nullptr);

    // The board's entry, with its menu (owned by the caller) on its arrow
    // and on a right click.
    void AddBoard(Instrument* board, QMenu* menu);
    void RemoveBoard(Instrument* board);
    // The entry shown pressed: the board the window shows.
    void SetCurrent(Instrument* board);
    // The button after the last entry.
    void SetAddAction(QAction* action);

    int Count() const { return static_cast<int>(m_entries.size()); }
    Instrument* BoardAt(int index) const;
    QToolButton* Button(const Instrument* board) const;
    QToolButton* AddButton() const { return m_add; }

    // What the entry says of the board, from its core.
    static LinkState StateOf(Instrument& board);
    static QString StateText(LinkState state);
    // "connected, 2 alarms, running dilution": the state, then what needs
    // the user, then the run.
    static QString SummaryOf(Instrument& board);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void boardChosen(Instrument* board);
    // An entry came, went or changed its size: the rows may be others now.
    void rowsChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Entry {
        Instrument* board = nullptr;
        QToolButton* button = nullptr;
    };
    const Entry* EntryOf(const Instrument* board) const;
    // The entry's text, dot, colour and tooltip as its core has it now.
    void Refresh(const Entry& entry);
    // Lays the entries and the add button out in rows of the given width
    // (apply: moves them there); returns the height the rows take.
    int Arrange(int width, bool apply) const;

    std::vector<Entry> m_entries;
    QButtonGroup* m_group = nullptr;
    QToolButton* m_add = nullptr;
};
