#pragma once

#include <QString>
#include <QtGlobal>

// The per-user settings key. On Windows QSettings puts it in the registry
// (HKCU\Software\Qeto\Pulsaverde), elsewhere in ~/.config/Qeto/Pulsaverde.conf.
// Each load or save opens and closes it; failures go to the error log only.
class ISettingsBackend {
public:
    virtual ~ISettingsBackend() = default;
    // Opens the key, creating it when missing. Returns 0 or an error code;
    // existed tells whether the key was there before this call.
    virtual int Open(bool& existed) = 0;
    virtual void Close() = 0;
    // False when the value is missing or is not a 4-byte number.
    virtual bool ReadDword(const QString& name, quint32& value) = 0;
    // False when the value is missing or longer than maxChars.
    virtual bool ReadString(const QString& name, QString& value, int maxChars) = 0;
    virtual bool WriteDword(const QString& name, quint32 value) = 0;
    virtual bool WriteString(const QString& name, const QString& value) = 0;
};

// The backend in force: QSettings("Qeto", "Pulsaverde") unless a test set one.
ISettingsBackend& SettingsBackend();
// Pass nullptr to go back to the real store.
void SetSettingsBackend(ISettingsBackend* backend);

struct PumpSettings {
    int frequency[3] = {100, 100, 100};
    int amplitude[6] = {250, 250, 250, 250, 250, 250};
};

struct TimerSettings {
    int onSeconds[6] = {60, 60, 60, 60, 60, 60};
    int offSeconds[6] = {60, 60, 60, 60, 60, 60};
    bool offFirst[6] = {};
};

struct MainSettings {
    QString lastPortName;
    bool debugMode = false;
};

// Load: defaults first, then what the key holds; a new key gets the current values.
void LoadPumpSettings(PumpSettings& settings);
void SavePumpSettings(const PumpSettings& settings);
void LoadTimerSettings(TimerSettings& settings);
void SaveTimerSettings(const TimerSettings& settings);
void LoadMainSettings(MainSettings& settings);
// portName: the port open at that moment, empty when none is.
void SaveMainSettings(const QString& portName, bool debugMode);
