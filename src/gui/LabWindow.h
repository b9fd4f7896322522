#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>
#include <vector>

class BoardBar;
class BoardRack;
class CPulsaverdeDlg;
class Instrument;
class QAction;
class QMenu;

// The program's window: the board bar above one board's own window (its
// port and sensor panels, pages, Safety view and History), each board of the
// rack with its own window, one shown at a time. With one board the bar is
// hidden and the window is that board's window as it always was; "Add
// board..." (Ctrl+Shift+N, the port panel's context menu, the bar's button)
// adds another. All off and F12 switch every board off; each board's menu
// has its own all off.
class LabWindow : public QDialog {
    Q_OBJECT
public:
    explicit LabWindow(BoardRack& rack, QWidget* parent = nullptr);
    ~LabWindow() override;

    // Adds a board to the rack with its own window and connects it on port;
    // an empty port is the remembered one, for the first board only. Null,
    // with the reason in error, for a port or name that cannot be taken.
    // The board shown stays the one shown.
    Instrument* AddBoard(const QString& port, const QString& name = {}, QString* error = nullptr);

    // The board whose window is shown.
    void ShowBoard(Instrument* board);
    Instrument* CurrentBoard() const;
    CPulsaverdeDlg* CurrentWindow() const;
    CPulsaverdeDlg* WindowOf(const Instrument* board) const;
    BoardBar* Bar() const { return m_bar; }
    QAction* AddBoardAction() const { return m_addAction; }
    // The board's menu: Rename..., Disconnect, Remove, All off (this board).
    QMenu* MenuOf(const Instrument* board) const;

    // The user's steps; each asks what it needs to know.
    void OnAddBoard();
    void OnRename(Instrument* board);
    void OnRemove(Instrument* board);
    // Every board off through its own gate (the All off button, F12).
    void AllOff();

    // Given to every board's window, also to boards added later.
    void UseModulesFrom(const QStringList& folders);
    void SetApiSwitch(std::function<bool()> isOn, std::function<QString(bool on)> turn);
    // Every board's Safety view gets a button that calls open (the Lab view).
    void SetLabOpener(std::function<void()> open);

    // Every board's window closed as its own close does (values saved, the
    // board switched off); the first board's port is remembered.
    void OnClose();

public slots:
    // Enter and Escape never close the window; only the close request does.
    void accept() override {}
    void reject() override {}

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Panel {
        Instrument* board = nullptr;
        CPulsaverdeDlg* window = nullptr;
        QMenu* menu = nullptr;
    };
    const Panel* PanelOf(const Instrument* board) const;
    void OnBoardAdded(Instrument* board);
    void OnBoardRemoved(Instrument* board);
    QMenu* MakeMenu(Instrument* board);
    // The bar shows with a second board; the first board's window remembers
    // the port.
    void UpdateBoards();
    int BarHeight() const;
    // The bar and the board's window into the present size.
    void Place();
    // The window's size follows the board window's (its banner, its least
    // size) with the bar above it.
    void Follow();
    void PlaceOnScreen(bool bottomRight);
    void WidenForBar();

    BoardRack& m_rack;
    BoardBar* m_bar = nullptr;
    QAction* m_addAction = nullptr;
    std::vector<Panel> m_panels;
    Instrument* m_current = nullptr;
    QString m_pendingPort;  // the port of the board AddBoard is adding
    QStringList m_moduleFolders;
    std::function<bool()> m_apiIsOn;
    std::function<QString(bool)> m_apiTurn;
    std::function<void()> m_labOpen;
    bool m_placing = false;
    bool m_following = false;
    bool m_placed = false;
    bool m_closing = false;
};
