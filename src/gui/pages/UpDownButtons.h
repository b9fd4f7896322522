#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// An up-down control attached to a read-only edit box: two arrow buttons (and
// the arrow keys in the edit box) step a position within a range and write it
// as the edit box's text. The position starts from the edit box's number, so
// whatever else writes the box is where the next step begins.
class CUpDownButtons : public QWidget {
    Q_OBJECT
public:
    explicit CUpDownButtons(QWidget* parent = nullptr);

    void SetBuddy(QLineEdit* buddy);
    QLineEdit* Buddy() const { return m_buddy; }

    // Keeps the position inside the new range without writing the buddy.
    void SetRange(int minimum, int maximum);
    int Minimum() const { return m_min; }
    int Maximum() const { return m_max; }

    // Sets the position (clamped to the range) and writes it into the buddy.
    void SetPosition(int position);
    int Position() const { return m_pos; }

    // What a click does: steps > 0 moves up. Writes the buddy.
    void StepBy(int steps);

    QToolButton* UpButton() const { return m_up; }
    QToolButton* DownButton() const { return m_down; }

signals:
    void positionChanged(int position);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void WriteBuddy();

    QLineEdit* m_buddy = nullptr;
    QToolButton* m_up = nullptr;
    QToolButton* m_down = nullptr;
    int m_min = 0;
    int m_max = 100;
    int m_pos = 0;
};
