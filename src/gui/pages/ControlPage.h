#pragma once

#include <optional>

#include "board/BoardCommand.h"
#include "board/DeviceTypes.h"
#include "gui/pages/PageBase.h"
#include "limits/SafetySettings.h"

class BoardState;
class CDeviceLink;
class CUpDownButtons;
class CValueEntry;
class QButtonGroup;
class QLineEdit;
class QPixmap;
class QPushButton;
class QSlider;
class QToolButton;

// Control page: frequency, amplitude, shape and on/off of the six pump channels.
class CControlPage : public CPageBase {
    Q_OBJECT
public:
    explicit CControlPage(QWidget* parent = nullptr);
    ~CControlPage() override;

    void InitDialog() override;
    // The link is read only for whether its port is still there; commands
    // go through the gate.
    void SetDeviceLink(const CDeviceLink* link) { m_pDeviceLink = link; }
    // Also takes the gate's owners, limits and board state, and follows
    // them: the rows and buttons show what the board is known to do.
    void SetCommandGate(CommandGate* gate) override;

    void OnDriverInstalled(int driver) override;
    // The board is gone: no row stays usable until drivers are reported again.
    void DisableAllChannels();

    // Enables and captions anew from the reported drivers, the board's state
    // and the gate's owners, so no order of events can leave them out of step.
    void RefreshChannelControls();
    // The on/off captions as the board was told, by whichever sender (All
    // off, a protocol, the interface), not only after this page's clicks.
    void ShowChannelStates();
    // The user's limits narrow the rows' ranges further than the drivers do,
    // so the page never offers a value the command gate would refuse.
    void SetSafetyLimits(const SafetyLimits& limits);

    // The main window's one-second loop: hands the gate (as the Manual
    // source) each frequency and amplitude the user changed and that has not
    // gone out, and, once a board is there, the rows' values the board was
    // not told since its connect. A row the user left alone follows the
    // board's state instead: a value another sender set is never sent again
    // from here. A refused value is told once, not every second.
    void SendValues();

    // The row's value: the board's, or while that is not known the user's
    // entry, or the user's edit not sent yet. group: 0..2; channel: 0..5.
    int Frequency(int group) const { return m_frequency[group]; }
    int Amplitude(int channel) const { return m_amplitude[channel]; }
    // A value the user entered for a row, taken as it stands, as a stored one
    // is: a value outside the row's range is brought to it when the track bar
    // next paints or its range changes. It goes out with the next loop.
    void EnterFrequency(int group, int value);
    void EnterAmplitude(int channel, int value);

    // board: the identity of the board whose own values these are (empty: the
    // program's); saving keeps them for the board they were loaded for.
    void LoadPumpSettings(const QString& board = {});
    void SavePumpSettings();

    // The 16 x 16 picture of a waveform shape (0 to 3) on the shape buttons.
    static QPixmap ShapePicture(int shape);

    // The row's unit switch: volts (the row) or µl/min (the flow loop's view).
    QToolButton* UnitSwitch(int channel) const { return m_unitSwitch[channel]; }
    bool FlowUnit(int channel) const;

signals:
    // The user switched the channel's unit: to µl/min (flow) or back to volts.
    void flowUnitChosen(int channel, bool flow);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One value row: track bar, read-only edit box and its up-down control,
    // all showing *value.
    struct ValueRow {
        QSlider* trackBar = nullptr;
        QLineEdit* edit = nullptr;
        CValueEntry* valueEntry = nullptr;  // the edit box's typing and steps
        CUpDownButtons* upDown = nullptr;
        int* value = nullptr;
        bool frequency = false;  // a frequency group's row, else a channel's amplitude
        int index = 0;           // the group or the channel
        // The user changed the value, or the board was not told it since its
        // connect, and the loop has not handed it to the gate yet.
        bool pending = true;
        // The value last refused, -1: none; not offered again until it
        // changes, or the limits or owners do.
        int refused = -1;
        // The board's value as the row last saw it; empty: not known.
        std::optional<int> seen;
        // What the user last set here (or what was stored): the row shows it
        // while the board's value is not known.
        int entry = 0;
    };

    void BuildRow(ValueRow& row, int* value, int y, const QString& label, const QString& unit,
                  int trackId, int editId, int upDownId);
    void SetRowRange(ValueRow& row, int minimum, int maximum);
    // Greys the row while whyNot says why; its controls' tooltips say it.
    void SetRowEnabled(ValueRow& row, const QString& whyNot);
    void CopyTrackBarToValue(ValueRow& row);
    void OnValueApplied(ValueRow& row, int value);
    // A value that is not the board's becomes the row's and the user's
    // entry: the user's change, or a range that brought the value to its end.
    void TakeValue(ValueRow& row, int value);
    // The board's value for the row, empty when it is not known.
    std::optional<int> KnownValue(const ValueRow& row) const;
    // What the board is told for the row without this page: the value a
    // switch-on of the channel brings along.
    int SwitchOnValue(const ValueRow& row) const;
    // Hands a pending row's value to the gate, unless the board has it already.
    void Offer(ValueRow& row, const BoardCommand& command);
    // Rows take the board's values the user has not overridden; the on/off
    // and shape buttons read what the board was told.
    void ShowBoardState();
    void OnOnOffClicked(int channel);
    void OnShapeClicked(int group, int shape);
    void SetShapeGroupEnabled(int group, const QString& whyNot);
    void CheckFirstShape(int group);
    QPushButton* OnOffButton(int channel) const;
    bool ChannelUsable(int channel) const;
    // The gate's owner of the channel; Manual without a gate.
    CommandSource OwnerOf(int channel) const;
    // Why the channel cannot be used here, for a greyed control's tooltip;
    // empty when it can. values: its frequency and amplitude, which a Timer
    // schedule leaves to the user; else its switching too.
    QString WhyLocked(int channel, bool values) const;
    // Regulation, protocol or API: the whole channel, values included.
    bool ChannelHeldWhole(int channel) const;
    // A channel of the row is held whole by someone else.
    bool RowHeldWhole(const ValueRow& row) const;
    void ApplyLimitRanges();
    void BuildUnitSwitches();

    int m_frequency[kFrequencyGroupCount] = {100, 100, 100};
    int m_amplitude[kChannelCount] = {250, 250, 250, 250, 250, 250};
    const CDeviceLink* m_pDeviceLink = nullptr;
    const BoardState* m_state = nullptr;  // the gate's
    // Set while a row takes the board's value, which is no change of the user's.
    bool m_followingState = false;
    ValueRow m_frequencyRow[kFrequencyGroupCount];
    ValueRow m_amplitudeRow[kChannelCount];
    QToolButton* m_unitSwitch[kChannelCount] = {};
    QButtonGroup* m_shapeGroup[2] = {};
    // Drivers the main window reported for the connected board.
    bool m_reported[5] = {};
    int m_ch5Driver = kDriverNone;  // the last CH5 driver reported decides its shapes and ranges
    SafetyLimits m_limits;
    QString m_settingsBoard;  // whose values were loaded, empty: the program's
};
