#pragma once

#include <QTimer>

#include <ctime>
#include <functional>

#include "board/DeviceTypes.h"
#include "core/DataLogger.h"
#include "gui/pages/PageBase.h"
#include "settings/SteadyClock.h"

class CDeviceLink;
class CValueEntry;

// Data Logging page: samples the four slot values into tab-separated files.
class CDataLoggingPage : public CPageBase {
    Q_OBJECT
public:
    static constexpr int kSampleTimer = 4;
    static constexpr int kRowsPerFile = DataLogger::kUserLogRowsPerFile;
    // Longest sampling time: its period in milliseconds still fits a timer.
    static constexpr int kMaxSamplingSeconds = 2147483;

    // log: the board's user log, which the page starts, fills and stops (not
    // owned; it must outlive the page).
    explicit CDataLoggingPage(DataLogger& log, QWidget* parent = nullptr);

    void InitDialog() override;
    void SetDeviceLink(const CDeviceLink* link) { m_pDeviceLink = link; }
    void OnDriverInstalled(int driver) override { Q_UNUSED(driver); }

    // Handlers of "Start Logging", "Stop" and the file button beside the name.
    void OnStartLogging();
    void OnStopLogging();
    void OnChooseFile();
    // Where a log named so goes: a bare name into the user's documents
    // folder, a name with a folder as it is.
    static QString ResolveBaseName(const QString& typed);
    // Timer message; timer 4 writes a sample.
    void OnTimer(int timerId);
    // One row, if a file is open; every kRowsPerFile rows goes on in a new file.
    void WriteSample();

    // Where the start time comes from; tests set their own. It must outlive
    // the page; nullptr: the system's.
    void SetClock(const IClock* clock) { m_clock = clock ? clock : &m_steadyClock; }

    bool IsLogging() const { return m_log.IsOpen(); }
    QString LogFileName() const { return m_log.FileName(); }
    int RowCounter() const { return m_log.Rows(); }
    int SamplingSeconds() const { return m_samplingSeconds; }
    const QTimer& SampleTimer() const { return m_sampleTimer; }

    // Written by the sensor panel: every 100 ms and on each slot kind change.
    double slotValue[4] = {};
    SensorKind slotKind[4] = {SensorKind::None, SensorKind::None, SensorKind::None,
                              SensorKind::None};

    const CDeviceLink* m_pDeviceLink = nullptr;

signals:
    // The file the rows go to now, as a whole path; empty when logging stops.
    void logFileChanged(const QString& path);

private:
    // The status bar and the trace say which file the rows go to.
    void AnnounceFile();
    // Ends logging after a failure and tells the user why.
    void StopWithError(const QString& text);
    void SetButtonsLogging(bool logging);

    QString m_baseName;
    int m_samplingSeconds = 1;
    CValueEntry* m_samplingEntry = nullptr;  // the sampling time's box
    DataLogger& m_log;
    QTimer m_sampleTimer;
    SteadyClock m_steadyClock;
    const IClock* m_clock = &m_steadyClock;
};
