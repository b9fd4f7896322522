#pragma once

#include <QFont>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QComboBox;

// Places widgets from dialog-unit coordinates, as a dialog template does, and
// keeps the template's control ids so code and tests address controls by id.
class CDialogTemplate {
public:
    // How a widget follows its container once the container is larger than
    // the template: an edge stretches, or the whole widget moves with the
    // container's right or bottom edge. None keeps it where the template put it.
    enum class Anchor {
        None = 0,
        StretchRight = 1,
        StretchBottom = 2,
        FollowRight = 4,
        FollowBottom = 8,
    };
    Q_DECLARE_FLAGS(Anchors, Anchor)

    // The template's font, after substitution for fonts this system lacks.
    explicit CDialogTemplate(const QFont& font);

    // Default template font: "Microsoft Sans Serif" 8 pt (or its substitute).
    static QFont DialogFont();
    // Registers the substitutes for the template fonts; call once at start.
    static void InstallFontSubstitutions();
    // How much wider the closed list must be to show its widest entry whole
    // (the substitute fonts run wider than the template's); 0 when it fits.
    static int ComboShortfall(const QComboBox* combo);

    const QFont& Font() const { return m_font; }
    int BaseUnitX() const { return m_baseX; }
    int BaseUnitY() const { return m_baseY; }

    // Dialog units to pixels (as MapDialogRect does).
    QRect Map(int x, int y, int w, int h) const;
    QPoint MapPoint(int x, int y) const;
    int MapX(int x) const;
    int MapY(int y) const;

    // Moves and sizes the widget to the dialog-unit rectangle, gives it the
    // template font and registers it under id (id 0 or less: not registered).
    template <typename W>
    W* Place(W* widget, int id, int x, int y, int w, int h) {
        PlaceWidget(widget, id, x, y, w, h);
        return widget;
    }
    void PlaceWidget(QWidget* widget, int id, int x, int y, int w, int h);

    // Remembers the widget's present rectangle as its place at the template's
    // size, and how it follows a larger container. Anchoring it again replaces both.
    void SetAnchors(QWidget* widget, Anchors anchors);
    // Puts every anchored widget in its place for a container this much larger
    // than the template (negative growth counts as none: the template's size
    // is the least a container gets).
    void Relayout(QSize growth) const;

    QWidget* Item(int id) const { return m_items.value(id, nullptr); }
    template <typename W>
    W* ItemAs(int id) const {
        return qobject_cast<W*>(Item(id));
    }

private:
    QFont m_font;
    int m_baseX = 6;
    int m_baseY = 13;
    QHash<int, QWidget*> m_items;
    struct Anchored {
        QPointer<QWidget> widget;
        QRect base;
        Anchors anchors;
    };
    QList<Anchored> m_anchored;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CDialogTemplate::Anchors)
