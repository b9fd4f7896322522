#pragma once

#include <QWidget>

class CValueEntry;
class QToolButton;

// The two arrow buttons beside a numeric box: a click steps the box's value
// by one, as its arrow keys do; the box's entry keeps the range.
class CUpDownButtons : public QWidget {
    Q_OBJECT
public:
    explicit CUpDownButtons(QWidget* parent = nullptr);

    void SetEntry(CValueEntry* entry) { m_entry = entry; }
    CValueEntry* Entry() const { return m_entry; }

    int Minimum() const;
    int Maximum() const;

    // What a click does: steps > 0 moves up. Nothing while greyed.
    void StepBy(int steps);

    QToolButton* UpButton() const { return m_up; }
    QToolButton* DownButton() const { return m_down; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CValueEntry* m_entry = nullptr;
    QToolButton* m_up = nullptr;
    QToolButton* m_down = nullptr;
};
