#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <memory>

class QSettings;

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

// QSettings("Qeto", "Pulsaverde") in the native format (the registry on Windows, an INI file
// elsewhere), or an INI file at a given path. Open returns 0, or the QSettings::Status value
// (1 AccessError, 2 FormatError) when the store cannot be read or written.
// "existed" means the store already held at least one value.
// A write is synced at once, so a failure is seen on the value that caused it; once the
// store has failed, QSettings keeps reporting that first error, so every later write of the
// same Open is reported as failed as well.
class CQSettingsBackend : public ISettingsBackend {
public:
    CQSettingsBackend();
    explicit CQSettingsBackend(const QString& iniFile);
    ~CQSettingsBackend() override;

    int Open(bool& existed) override;
    void Close() override;
    bool ReadDword(const QString& name, quint32& value) override;
    bool ReadString(const QString& name, QString& value, int maxChars) override;
    bool WriteDword(const QString& name, quint32 value) override;
    bool WriteString(const QString& name, const QString& value) override;

private:
    bool Write(const QString& name, const QVariant& value);

    QString m_iniFile;  // empty: the native store
    std::unique_ptr<QSettings> m_settings;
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
// board: the identity of the board whose own values these are (BoardSettingsBackend);
// empty: the program's.
void LoadPumpSettings(PumpSettings& settings, const QString& board = {});
void SavePumpSettings(const PumpSettings& settings, const QString& board = {});
void LoadTimerSettings(TimerSettings& settings, const QString& board = {});
void SaveTimerSettings(const TimerSettings& settings, const QString& board = {});
// The sensor kinds of the window's four slots, as codes 0..7 (0: none, also
// for anything the key holds beyond the codes).
constexpr int kSlotCount = 4;
constexpr unsigned kSlotKindCodes = 8;
void LoadSlotKinds(int (&kinds)[kSlotCount], const QString& board = {});
void SaveSlotKinds(const int (&kinds)[kSlotCount], const QString& board = {});
void LoadMainSettings(MainSettings& settings);
// portName: the port open at that moment, empty when none is.
void SaveMainSettings(const QString& portName, bool debugMode);

// Stored form of an on or off time: 82800 + seconds. Reading accepts plain second counts
// below 82800 as well. Durations of a day or more cannot be shown on the Timer page and are
// clamped to 86399 s (23:59:59), both ways.
quint32 EncodeDuration(int seconds);
int DecodeDuration(quint32 stored);
