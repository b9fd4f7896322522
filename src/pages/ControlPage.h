#pragma once

#include "DeviceTypes.h"
#include "PageBase.h"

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
    void SetDeviceLink(CDeviceLink* link) { m_pDeviceLink = link; }

    void OnDriverInstalled(int driver) override;
    void DisableAllChannels();
    void EnableChannel5Controls();
    void DisableChannel5Controls();
    void EnableChannel6Controls();
    void DisableChannel6Controls();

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

    ValueRow m_frequencyRow[kFrequencyGroupCount];
    ValueRow m_amplitudeRow[kChannelCount];
    QButtonGroup* m_shapeGroup[2] = {};
};

// The one Control page; the Regulation page locks its CH5/CH6 rows through it.
extern CControlPage* g_pControlPage;
