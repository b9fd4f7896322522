/*
 * Turns what is typed or stepped in a line edit into a clamped int. An event filter on the box
 * sends Enter and leaving the box to Apply, and the arrow and Page keys to StepBy; numbers from
 * both go through Take, which clamps, records a reason, rewrites the box and emits applied.
 * m_value holds the last accepted number, while the box's own modified mark tells whether an edit
 * is pending. Changes to the range, limit, unit, reason or disabled text rebuild the tooltip.
 */
#include "gui/widgets/ValueEntry.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <limits>
#include <utility>

CValueEntry::CValueEntry(QLineEdit* box, QString unit)
    : QObject(box), m_box(box), m_unit(std::move(unit)) {
    m_box->setReadOnly(false);
    m_box->installEventFilter(this);
    UpdateToolTip();
}

void CValueEntry::SetRange(int minimum, int maximum, const QString& rangeName) {
    // Swapped ends are put in order, since std::clamp in StepBy needs m_min <= Maximum(). The
    // present m_value is left alone; a new range acts from the next entry or step.
    m_min = std::min(minimum, maximum);
    m_max = std::max(minimum, maximum);
    m_rangeName = rangeName;
    UpdateToolTip();
}

void CValueEntry::SetLimit(std::optional<int> maximum, const QString& origin) {
    m_limit = maximum;
    m_limitOrigin = origin;
    UpdateToolTip();
}

int CValueEntry::Maximum() const {
    // The outer max covers a limit that lies under the range: with 10 to 100 and a limit of 5 this
    // gives 10, not 5.
    return m_limit ? std::max(m_min, std::min(m_max, *m_limit)) : m_max;
}

void CValueEntry::Show(int value) {
    m_value = value;
    // What the user is typing stays; Escape brings this value back.
    if (m_box->isModified() && m_box->hasFocus())
        return;
    // setText also clears the box's modified mark: nothing typed is pending.
    m_box->setText(QString::number(value));
}

void CValueEntry::Apply() {
    QString text = m_box->text().trimmed();
    // "150 Hz" is as good as "150".
    if (!m_unit.isEmpty() && text.endsWith(m_unit, Qt::CaseInsensitive))
        text = text.chopped(m_unit.size()).trimmed();
    // Digits 0-9 with an optional sign, so once this matches, toLongLong below can fail only by
    // overflow.
    static const QRegularExpression kWhole(QStringLiteral("^[+-]?[0-9]+$"));
    if (!kWhole.match(text).hasMatch()) {
        // A paste of a page of text is not repeated whole.
        constexpr qsizetype kQuoted = 24;
        QString quoted = m_box->text().trimmed();
        if (quoted.size() > kQuoted)
            quoted = quoted.left(kQuoted) + QChar(0x2026);
        // The two-argument arg fills both places in one pass, so a "%2" inside the quoted text
        // stays as typed.
        SetReason(QStringLiteral("\"%1\" is not a whole number; type digits only, e.g. %2.")
                      .arg(quoted, WithUnit(m_value)));
        m_box->setText(QString::number(m_value));
        emit refused();
        return;
    }
    bool ok = false;
    qint64 typed = text.toLongLong(&ok);
    if (!ok) {
        // Too many digits for any number: as far beyond the range as it gets.
        typed = text.startsWith(u'-') ? std::numeric_limits<qint64>::min()
                                      : std::numeric_limits<qint64>::max();
    }
    Take(typed, text, true);
}

void CValueEntry::Commit() {
    if (m_box->isModified())
        Apply();
}

void CValueEntry::StepBy(int steps) {
    if (!m_box->isEnabled())
        return;
    bool ok = false;
    const int shown = m_box->text().trimmed().toInt(&ok);
    // A number outside the range counts from the nearest end: with 0 to 100, typing 150 and
    // pressing Up starts at 100, and Take brings 101 back to 100. Text that toInt does not accept,
    // such as "150 Hz", steps from m_value. The qint64 sum cannot overflow near INT_MAX.
    const qint64 from = ok ? std::clamp(shown, m_min, Maximum()) : m_value;
    Take(from + steps, QString::number(from + steps), false);
}

void CValueEntry::Take(qint64 typed, const QString& asTyped, bool tellUnchanged) {
    const QString said = m_unit.isEmpty() ? asTyped : asTyped + u' ' + m_unit;
    const int top = Maximum();
    int value = 0;
    QString reason;
    if (typed < m_min) {
        value = m_min;
        reason = QStringLiteral("%1 is below %2 %3; set to %4.")
                     .arg(said, m_rangeName, RangeText(), WithUnit(value));
    } else if (typed > top) {
        value = top;
        // top falls below m_max only when a limit is set, so *m_limit has a value here.
        if (top < m_max) {
            reason = QStringLiteral("%1 is above the limit %2 %3; set to %4.")
                         .arg(said, WithUnit(*m_limit), m_limitOrigin, WithUnit(value));
        } else {
            reason = QStringLiteral("%1 is above %2 %3; set to %4.")
                         .arg(said, m_rangeName, RangeText(), WithUnit(value));
        }
    } else {
        value = static_cast<int>(typed);
    }
    SetReason(reason);
    // m_value is stored before the signal, so a slot reading Value() gets the new number. A step
    // at the end of the range changes nothing and emits nothing, while Apply passes tellUnchanged
    // and sends the same value again.
    const bool changed = value != m_value;
    m_value = value;
    m_box->setText(QString::number(value));
    if (changed || tellUnchanged)
        emit applied(value);
}

QString CValueEntry::RangeText() const {
    if (m_max == std::numeric_limits<int>::max())
        return QStringLiteral("of %1 and up").arg(WithUnit(m_min));
    return QStringLiteral("%1-%2").arg(m_min).arg(WithUnit(m_max));
}

QString CValueEntry::WithUnit(qint64 value) const {
    return m_unit.isEmpty() ? QString::number(value)
                            : QStringLiteral("%1 %2").arg(value).arg(m_unit);
}

void CValueEntry::SetReason(const QString& reason) {
    m_reason = reason;
    UpdateToolTip();
    if (reason.isEmpty()) {
        // The tooltip was just rebuilt without a reason, so a visible tip with other text is taken
        // for an earlier balloon; the box's ordinary tooltip may stay up.
        if (QToolTip::isVisible() && QToolTip::text() != m_box->toolTip())
            QToolTip::hideText();
        return;
    }
    if (m_box->isVisible())
        QToolTip::showText(m_box->mapToGlobal(QPoint(0, m_box->height())), reason, m_box);
}

void CValueEntry::SetUnit(const QString& unit) {
    m_unit = unit;
    UpdateToolTip();
}

void CValueEntry::SetWhyDisabled(const QString& why) {
    if (why == m_whyDisabled)
        return;
    m_whyDisabled = why;
    UpdateToolTip();
}

void CValueEntry::UpdateToolTip() {
    // The disabled text hides both range and reason; m_reason is kept and shows again once this
    // text is cleared.
    if (!m_whyDisabled.isEmpty()) {
        m_box->setToolTip(m_whyDisabled);
        return;
    }
    const QString span = Maximum() == std::numeric_limits<int>::max()
                             ? QStringLiteral("%1 and up").arg(WithUnit(m_min))
                             : QStringLiteral("%1 to %2").arg(m_min).arg(WithUnit(Maximum()));
    QString tip =
        span +
        QStringLiteral("; type a value and press Enter, or step with the arrow and Page keys.");
    if (!m_reason.isEmpty())
        tip = m_reason + u'\n' + tip;
    m_box->setToolTip(tip);
}

bool CValueEntry::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_box)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::FocusIn &&
        static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason) {
        // A click in the box readies it for a new number, as Tab does: typed
        // digits replace the value. After the press, which places the cursor.
        QTimer::singleShot(0, m_box, [box = m_box] {
            if (box->hasFocus() && !box->isModified())
                box->selectAll();
        });
    } else if (event->type() == QEvent::FocusOut) {
        // The focus has moved on by now.
        if (m_applyButton == nullptr || QApplication::focusWidget() != m_applyButton)
            Commit();
    } else if (event->type() == QEvent::KeyPress && m_box->isEnabled()) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                Apply();
                // Returning true ends the key's handling here, so neither the line edit nor its
                // parents see it.
                return true;
            case Qt::Key_Escape:
                if (!m_box->isModified())
                    break;  // nothing to take back: the page handles the key
                SetReason({});
                m_box->setText(QString::number(m_value));
                return true;
            case Qt::Key_Up:
                StepBy(1);
                return true;
            case Qt::Key_Down:
                StepBy(-1);
                return true;
            case Qt::Key_PageUp:
                StepBy(kPageSteps);
                return true;
            case Qt::Key_PageDown:
                StepBy(-kPageSteps);
                return true;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}
