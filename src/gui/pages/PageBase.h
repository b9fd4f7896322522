#pragma once

#include <QWidget>

#include "board/BoardCommand.h"
#include "gui/widgets/DialogTemplate.h"

class CommandGate;

// A tab page: a child window laid out like its dialog template (280 x 300
// dialog units) whose controls are addressed by the template's ids.
class CPageBase : public QWidget {
    Q_OBJECT
public:
    explicit CPageBase(const QFont& templateFont, QWidget* parent = nullptr);

    // Builds the controls, as the page's dialog initialisation does. The main
    // window calls it once, after constructing the page.
    virtual void InitDialog() = 0;
    // Told once per installed pump driver after connecting (0 = none usable).
    virtual void OnDriverInstalled(int driver) { Q_UNUSED(driver); }

    // Every command the page sends goes through the gate, which must outlive
    // the page. Without one the page sends nothing.
    virtual void SetCommandGate(CommandGate* gate) { m_gate = gate; }
    CommandGate* Gate() const { return m_gate; }

    QWidget* GetDlgItem(int id) const { return m_template.Item(id); }
    template <typename W>
    W* Item(int id) const {
        return m_template.ItemAs<W>(id);
    }
    const CDialogTemplate& Template() const { return m_template; }

    // The page's size when the window is at its least: anchored controls keep
    // their template places at this size and follow the page beyond it.
    void SetLayoutBase(QSize size);

signals:
    // The gate refused a command the page sent; the text says why and what to
    // do. The main window shows it in its status bar.
    void commandRefused(const QString& text);

protected:
    // Hands the command to the gate; a refusal is told by commandRefused.
    Verdict Submit(const BoardCommand& command, CommandSource source);

    // Why a greyed control of output cannot be used here while owner holds it:
    // who drives it and what ends that.
    static QString HeldText(Output output, CommandSource owner);

    // Enter and Escape never close a page or reach the main window.
    void keyPressEvent(QKeyEvent* event) override;
    // Anchors a control placed at its template rectangle, also one made on first
    // use after the page has grown, and puts it where the page's size wants it.
    void Anchor(QWidget* widget, CDialogTemplate::Anchors anchors);
    void resizeEvent(QResizeEvent* event) override;

    CDialogTemplate m_template;
    CommandGate* m_gate = nullptr;

private:
    QSize m_layoutBase;  // invalid until set: the page keeps the template's places
};
