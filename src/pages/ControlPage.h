#pragma once

#include "BoardCommand.h"
#include "DeviceTypes.h"
#include "PageBase.h"
#include "SafetySettings.h"

class CDeviceLink;
class CUpDownButtons;
class QButtonGroup;
class QLineEdit;
class QPixmap;
class QPushButton;
class QSlider;

// Control page: frequency, amplitude, shape and on/off of the six pump channels.
class CControlPage : public CPageBase {
    Q_OBJECT
public:
    explicit CControlPage(QWidget* parent = nullptr);
    ~CControlPage() override;

    void InitDialog() override;
    // The link is read for its state only; commands go through the gate.
    void SetDeviceLink(CDeviceLink* link) { m_pDeviceLink = link; }
    // Also takes the gate's owners and limits, and follows its limits.
    void SetCommandGate(CommandGate* gate) override;

    void OnDriverInstalled(int driver) override;
    // The board is gone: no row stays usable until drivers are reported again.
    void DisableAllChannels();

    // Enables and captions anew from the reported drivers, the link's state
    // and the owners, so no order of events can leave them out of step.
    void RefreshChannelControls();
    // The on/off captions as the link holds them: after any sender's command
    // (All off, a protocol, the interface), not only after this page's clicks.
    void ShowChannelStates();
    // The user's limits narrow the rows' ranges further than the drivers do,
    // so the page never offers a value the command gate would refuse.
    void SetSafetyLimits(const SafetyLimits& limits);

    // The main window's one-second loop: hands each frequency and amplitude
    // the user changed since the last loop to the gate (as the Manual
    // source), and the page's values once a board is there. A row the user
    // left alone follows what another sender (a protocol, say) put on the
    // link instead. A refused value is told once, not every second.
    void SendValues();

    void LoadPumpSettings();
    void SavePumpSettings();

    // The 16 x 16 picture of a waveform shape (0 to 3) on the shape buttons.
    static QPixmap ShapePicture(int shape);

    // Read every second by the main window.
    int m_frequency[kFrequencyGroupCount] = {100, 100, 100};
    int m_amplitude[kChannelCount] = {250, 250, 250, 250, 250, 250};

    CDeviceLink* m_pDeviceLink = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One value row: track bar, read-only edit box and its up-down control,
    // all showing *value.
    struct ValueRow {
        QSlider* trackBar = nullptr;
        QLineEdit* edit = nullptr;
        CUpDownButtons* upDown = nullptr;
        int* value = nullptr;
    };

    void BuildRow(ValueRow& row, int* value, int y, const QString& label, int trackId, int editId,
                  int upDownId);
    void SetRowRange(ValueRow& row, int minimum, int maximum);
    void SetRowEnabled(ValueRow& row, bool enabled);
    void CopyTrackBarToValue(ValueRow& row);
    void OnEditChanged(ValueRow& row);
    void OnOnOffClicked(int channel);
    void OnShapeClicked(int group, int shape);
    void SetShapeGroupEnabled(int group, bool enabled);
    void CheckFirstShape(int group);
    QPushButton* OnOffButton(int channel) const;
    bool ChannelUsable(int channel) const;
    // The gate's owner of the channel; Manual without a gate.
    CommandSource OwnerOf(int channel) const;
    // Regulation, protocol or API: the whole channel, values included.
    bool ChannelHeldWhole(int channel) const;
    void ApplyLimitRanges();

    ValueRow m_frequencyRow[kFrequencyGroupCount];
    ValueRow m_amplitudeRow[kChannelCount];
    QButtonGroup* m_shapeGroup[2] = {};
    // Drivers the main window reported for the connected board.
    bool m_reported[5] = {};
    int m_ch5Driver = kDriverNone;  // the last CH5 driver reported decides its shapes and ranges
    SafetyLimits m_limits;
    // The value last refused per row, -1: none; not offered again until it
    // changes, or the limits or owners do.
    int m_refusedFrequency[kFrequencyGroupCount] = {-1, -1, -1};
    int m_refusedAmplitude[kChannelCount] = {-1, -1, -1, -1, -1, -1};
    // The row's value the gate took last, or the link's value the row took
    // over; -1: none since the board came (the row's value goes out).
    int m_offeredFrequency[kFrequencyGroupCount] = {-1, -1, -1};
    int m_offeredAmplitude[kChannelCount] = {-1, -1, -1, -1, -1, -1};
};
