#pragma once

#include <QDialog>
#include <QTimer>

#include "gui/widgets/DialogTemplate.h"

class Instrument;
class IFlashTool;

// The Info dialog: maker's details, firmware date, LED blink, firmware update.
class CInfoDialog : public QDialog {
    Q_OBJECT
public:
    // The board's core (not owned; nullptr: no board at all). The blink, the
    // release before an update and the reconnection after it go through it,
    // so the gate's history and the session record show them.
    explicit CInfoDialog(Instrument* core, QWidget* parent = nullptr);
    ~CInfoDialog() override;

    // The runner of the flashing tool; nullptr (the default) runs the real one.
    // Not owned.
    void SetFlashTool(IFlashTool* tool) { m_flashTool = tool; }

    // Click on "Update": pick a package folder, check it, confirm, release the
    // port, run the tool, reconnect and show the board's new firmware date.
    void OnUpdate();
    // Once a second while a firmware date was known at opening: blink the LED.
    void OnTimer();

    QWidget* GetDlgItem(int id) const { return m_template.Item(id); }
    template <typename W>
    W* Item(int id) const {
        return m_template.ItemAs<W>(id);
    }
    bool IsLedTimerActive() const { return m_ledTimer.isActive(); }

signals:
    // An update has run and the link has tried to connect again.
    void updateFinished();

public slots:
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Firmware date and "Update" from the link's state; a board that did not
    // connect shows "<not connected>".
    void ShowFirmware(bool connected);
    // Runs the tool once the port is released, then connects again.
    void RunFlashTool(const QString& program, const QStringList& arguments, const QString& folder);

    // The command source and name the dialog's commands are recorded with.
    static QString SenderName();

    Instrument* m_core = nullptr;
    CDialogTemplate m_template;
    QTimer m_ledTimer;
    IFlashTool* m_flashTool = nullptr;
    // From the confirmed update to the reconnection: the dialog stays open, so
    // that a board released for the tool is always connected again.
    bool m_updating = false;
};
