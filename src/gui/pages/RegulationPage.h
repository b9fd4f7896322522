#pragma once

#include "board/DeviceTypes.h"
#include "gui/pages/PageBase.h"

class BoardState;
class CDeviceLink;
class CValueEntry;
class QComboBox;

// Regulation page: the board's closed-loop flow control. The board runs the
// regulation; the page selects the type, sets the target and starts/stops it,
// and meanwhile owns, at the gate, the channel the type drives (which locks
// that channel's rows on the Control page).
class CRegulationPage : public CPageBase {
    Q_OBJECT
public:
    explicit CRegulationPage(QWidget* parent = nullptr);

    void InitDialog() override;
    // The link is read only for the installed drivers; commands go through
    // the gate as the Regulation source, which owns the regulation and the
    // channel its type drives while a type is chosen.
    void SetDeviceLink(const CDeviceLink* link) { m_pDeviceLink = link; }

    // Enables the selector only; the main window calls it once a usable board
    // is connected.
    void ActivatePage();
    // Back to the inactive state; keeps the selection, unit and progress bar.
    void DeactivatePage();
    // Nothing to do here: the board checks the drivers when a type is selected.
    void OnDriverInstalled(int driver) override;
    // Also follows the gate's board state: the running square shows it, so
    // All off, a protocol or another type put it out too.
    void SetCommandGate(CommandGate* gate) override;
    // What the board's answers wait on (the board's core; default: the page),
    // which must outlive the answers: the page itself may go first.
    void SetAnswerContext(QObject* context) { m_answerContext = context; }
    // The running square as the board was told, by whichever sender; not
    // known (no board) reads as not running.
    void ShowRunning();

    // Handlers of the selector (user changes only) and the three buttons.
    void OnFlowControlTypeChanged();
    // Applies the typed target, as Set and Enter in the box do.
    void OnSetTarget();
    void OnStart();
    void OnStop();

signals:
    // The user asks for the flow calibration window.
    void calibrationRequested();

public:
    const CDeviceLink* m_pDeviceLink = nullptr;
    QComboBox* m_flowControlType = nullptr;  // selector 1114

private:
    void SubmitTarget(int target);
    // The typed target's range for the selected type, and the user's ceiling.
    void SetTargetRange(int type);

    const BoardState* m_state = nullptr;  // the gate's
    CValueEntry* m_targetEntry = nullptr;
    // The board's answer to a selection: refuses the type or arms the page.
    void AcceptType(int type, ReplyStatus status);
    bool m_active = false;  // a usable board is connected
    QObject* m_answerContext = this;
    quint64 m_typePick =
        0;  // counts selections and resets; a late answer to an older one is dropped
    // Selects no regulation, unlocks the Control page and disarms the page.
    void ResetRegulation();
    // Tells the user why the type cannot be used, then goes back to "NONE".
    void Refuse(const QString& text);
    // Greys or frees the target, Set, Start and Stop; greyed, they say why.
    void ArmControls(bool armed);
    // The selector, greyed without a board or while the board answers.
    void SetSelectorEnabled(bool enabled);
    // Ownership of the channel a regulation type drives (CH5, or CH6 for
    // high direct flow); refuses the type when someone else holds it.
    bool TakeDrivenChannel(int type);
    void ReleaseChannels();
    bool DriverInstalled(int driver) const;
};
