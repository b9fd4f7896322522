#pragma once

#include <QObject>
#include <QString>
#include <optional>

class QLineEdit;
class QWidget;

// Typed entry of a whole number in a line edit, the one way every numeric box
// of the window takes a value. A click selects the number, so digits typed
// replace it; Enter applies, leaving the box applies an edit; Escape brings
// back the value last applied; Up/Down step by one, PageUp/PageDown by ten. A
// value beyond the range or the user's limit is brought to the nearest end,
// and text that is no number is refused and the box shows its last value
// again: either way the box says why, in a balloon and in its tooltip.
class CValueEntry : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageSteps = 10;

    // unit: as shown after a number ("Hz"); owned by box.
    CValueEntry(QLineEdit* box, QString unit);

    QLineEdit* Box() const { return m_box; }
    void SetUnit(const QString& unit);

    // What the hardware or the mode takes; rangeName says whose it is in a
    // reason ("the driver's range"). A maximum of INT_MAX: no top.
    void SetRange(int minimum, int maximum, const QString& rangeName);
    // The user's upper limit and where it is set ("set in Safety"); none: no limit.
    void SetLimit(std::optional<int> maximum, const QString& origin);
    int Minimum() const { return m_min; }
    // The lower of the range's top and the limit, never below the minimum.
    int Maximum() const;

    // Shows a value taken elsewhere (the board's, a slider's) as the one
    // applied; tells nobody.
    void Show(int value);
    int Value() const { return m_value; }

    // Applies the text in the box, as Enter does: a number is clamped and
    // applied even when it is the value shown; other text is refused.
    void Apply();
    // Applies an edit not applied yet, as leaving the box does; nothing
    // without one. For whoever reads Value() while the box may have the focus.
    void Commit();
    // From the number in the box (typed or shown), as the arrows do; applies
    // only a change.
    void StepBy(int steps);

    // Why the value last applied is not what was typed, or why the text was
    // refused; empty when it was taken as it stood.
    QString Reason() const { return m_reason; }

    // A button that applies the box itself (a Set button): leaving the box
    // for it applies nothing, so its click sends the value once.
    void SetApplyButton(QWidget* button) { m_applyButton = button; }

    // Why the box is greyed, for its tooltip while it is; empty: it is not.
    void SetWhyDisabled(const QString& why);

signals:
    // A value the user applied, inside Minimum()..Maximum().
    void applied(int value);
    // The text was no number and the box shows the last value again.
    void refused();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Clamps, says why when it had to, shows the result and tells it.
    // asTyped: the number as the reason repeats it.
    void Take(qint64 typed, const QString& asTyped, bool tellUnchanged);
    QString WithUnit(qint64 value) const;
    QString RangeText() const;
    void SetReason(const QString& reason);
    void UpdateToolTip();

    QLineEdit* m_box;
    QString m_unit;
    int m_min = 0;
    int m_max = 100;
    QString m_rangeName;
    std::optional<int> m_limit;
    QString m_limitOrigin;
    int m_value = 0;
    QString m_reason;
    QString m_whyDisabled;
    QWidget* m_applyButton = nullptr;
};
