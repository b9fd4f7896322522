/*
 * Turns dialog-unit coordinates into pixel geometry, with base units measured once from the font
 * given to the constructor. PlaceWidget sets a widget's font and rectangle and files it under its
 * id. SetAnchors then takes the widget's current geometry as its base, so it has to follow the
 * placing. Relayout computes from those stored bases and not from present positions, so repeated
 * resizes do not add up.
 */
#include "gui/widgets/DialogTemplate.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace {
// Adding half the denominator first rounds halves up: 1 * 6 / 4 is 1.5 and gives (6 + 2) / 4 = 2.
// The product is widened before multiplying so that it cannot overflow an int.
int MulDiv(int value, int numerator, int denominator) {
    // Rounds like the platform's MulDiv for the non-negative values used here.
    const long long product = static_cast<long long>(value) * numerator;
    return static_cast<int>((product + denominator / 2) / denominator);
}
}  // namespace

// Dividing the width of 52 letters by 26 gives twice the average, and adding 1 before halving
// rounds it: a width of 320 gives 12, then 13 / 2 = 6.
CDialogTemplate::CDialogTemplate(const QFont& font) : m_font(font) {
    const QFontMetrics metrics(m_font);
    static const QString kAlphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Average width of the alphabet, rounded, and the font height: the dialog
    // base units that template coordinates are measured in.
    m_baseX = (metrics.horizontalAdvance(kAlphabet) / 26 + 1) / 2;
    m_baseY = metrics.height();
    if (m_baseX <= 0)
        m_baseX = 6;
    if (m_baseY <= 0)
        m_baseY = 13;
}

QFont CDialogTemplate::DialogFont() {
    QFont font(QStringLiteral("Microsoft Sans Serif"));
    font.setPointSize(8);
    return font;
}

void CDialogTemplate::InstallFontSubstitutions() {
    // No Debian package ships these faces; take the metric-compatible ones.
    const QStringList substitutes = {QStringLiteral("Liberation Sans"),
                                     QStringLiteral("DejaVu Sans")};
    QFont::insertSubstitutions(QStringLiteral("Microsoft Sans Serif"), substitutes);
    QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg"), substitutes);
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
}

// Measures the edit field at the combo's present size, so the result holds only until the combo is
// resized or refilled. An empty list gives 0.
int CDialogTemplate::ComboShortfall(const QComboBox* combo) {
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    const int room =
        combo->style()
            ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo)
            .width();
    const QFontMetrics metrics(combo->font());
    int widest = 0;
    for (int i = 0; i < combo->count(); ++i)
        widest = qMax(widest, metrics.horizontalAdvance(combo->itemText(i)));
    return qMax(0, widest - room);
}

int CDialogTemplate::MapX(int x) const {
    return MulDiv(x, m_baseX, 4);
}
int CDialogTemplate::MapY(int y) const {
    return MulDiv(y, m_baseY, 8);
}

QPoint CDialogTemplate::MapPoint(int x, int y) const {
    return {MapX(x), MapY(y)};
}

// Maps both edges and subtracts, so rectangles that touch in dialog units also touch in pixels.
// With a base unit of 6, x = 1 and w = 1 give left 2, right 3 and width 1, where mapping w alone
// would give 2.
QRect CDialogTemplate::Map(int x, int y, int w, int h) const {
    const int left = MapX(x);
    const int top = MapY(y);
    return QRect(left, top, MapX(x + w) - left, MapY(y + h) - top);
}

void CDialogTemplate::PlaceWidget(QWidget* widget, int id, int x, int y, int w, int h) {
    if (widget == nullptr)
        return;
    widget->setFont(m_font);
    widget->setGeometry(Map(x, y, w, h));
    if (id > 0) {
        m_items.insert(id, widget);
        widget->setProperty("controlId", id);
    }
}

void CDialogTemplate::SetAnchors(QWidget* widget, Anchors anchors) {
    if (widget == nullptr)
        return;
    for (Anchored& entry : m_anchored) {
        if (entry.widget == widget) {
            entry.base = widget->geometry();
            entry.anchors = anchors;
            return;
        }
    }
    m_anchored.append({widget, widget->geometry(), anchors});
}

void CDialogTemplate::Relayout(QSize growth) const {
    const int dx = qMax(0, growth.width());
    const int dy = qMax(0, growth.height());
    for (const Anchored& entry : m_anchored) {
        if (entry.widget == nullptr)
            continue;
        QRect rect = entry.base;
        // When both flags of an axis are set, following wins over stretching.
        if (entry.anchors & Anchor::FollowRight)
            rect.translate(dx, 0);
        else if (entry.anchors & Anchor::StretchRight)
            rect.setWidth(rect.width() + dx);
        if (entry.anchors & Anchor::FollowBottom)
            rect.translate(0, dy);
        else if (entry.anchors & Anchor::StretchBottom)
            rect.setHeight(rect.height() + dy);
        if (entry.widget->geometry() != rect)
            entry.widget->setGeometry(rect);
    }
}
