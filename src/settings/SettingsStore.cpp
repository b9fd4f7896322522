#include "settings/SettingsStore.h"

#include <QSettings>

#include <algorithm>
#include <charconv>
#include <climits>

#include "settings/BoardSettingsBackend.h"
#include "settings/ErrorLog.h"
#include "settings/SettingKeys.h"

using namespace SettingKeys;

namespace {
constexpr quint32 kTimeBase = 82800;
constexpr int kMaxDuration = 86399;
constexpr int kMaxComportChars = 127;

// Not owned: a backend set here must stay alive until another one, or nullptr, replaces it.
ISettingsBackend* g_backend = nullptr;

// Plain decimal digits that fit in 32 bits; anything else (a sign, blanks, a longer
// number, letters) is not a DWORD.
bool ParseDword(const QString& text, quint32& value) {
    // The value is assigned only on success, so a caller's variable survives a failed parse.
    // "0250" gives 250, while "-1", " 5" and "" are refused.
    const QByteArray bytes = text.toLatin1();
    if (bytes.isEmpty() || bytes.size() != text.size())
        return false;
    for (char c : bytes) {
        if (c < '0' || c > '9')
            return false;
    }
    quint32 parsed = 0;
    const auto [end, ec] =
        std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), parsed);
    // The digits are checked already, so what can still fail is the range: 4294967295 passes,
    // 4294967296 does not.
    if (ec != std::errc() || end != bytes.constData() + bytes.size())
        return false;
    value = parsed;
    return true;
}

void LogOpenError(int code) {
    LogError(QString::asprintf("Error '%i' on RegCreateKeyEx", code));
}

void LogWriteError(const char* what) {
    LogError(QString::asprintf("Error on 'RegSetValueEx' (%s)", what));
}

// The log text names the kind of value but not its number, so a failed Frequency2 is logged as
// "Frequency". The caller goes on with the next value.
void WriteNumbered(ISettingsBackend& store, const char* pattern, unsigned n, quint32 value,
                   const char* what) {
    if (!store.WriteDword(Numbered(pattern, n), value))
        LogWriteError(what);
}

void WritePump(ISettingsBackend& store, const PumpSettings& s) {
    // Keys count from 1 and the arrays from 0. Negative values are raised to 0 first, because the
    // cast would turn -1 into 4294967295.
    for (unsigned n = 1; n <= 3; ++n)
        WriteNumbered(store, kFrequency, n, quint32(std::max(0, s.frequency[n - 1])), "Frequency");
    for (unsigned n = 1; n <= 6; ++n)
        WriteNumbered(store, kAmplitude, n, quint32(std::max(0, s.amplitude[n - 1])), "Amplitude");
}

void WriteTimer(ISettingsBackend& store, const TimerSettings& s) {
    for (unsigned n = 1; n <= 6; ++n) {
        WriteNumbered(store, kOffTime, n, EncodeDuration(s.offSeconds[n - 1]), "OffTime");
        WriteNumbered(store, kOnTime, n, EncodeDuration(s.onSeconds[n - 1]), "OnTime");
        WriteNumbered(store, kOffFirst, n, s.offFirst[n - 1] ? 1 : 0, "OffFirst");
    }
}

void WriteMain(ISettingsBackend& store, const QString& portName, bool debugMode) {
    // Both values are tried even when the first fails, and each failure gets its own log line.
    if (!store.WriteString(kComport, portName))
        LogWriteError(kComport);
    if (!store.WriteDword(kDebugMode, debugMode ? 1 : 0))
        LogWriteError(kDebugMode);
}

// Opens the store; logs and returns false when it cannot be opened.
bool OpenStore(ISettingsBackend& store, bool& existed) {
    existed = false;
    const int error = store.Open(existed);
    if (error != 0) {
        LogOpenError(error);
        return false;
    }
    return true;
}
}  // namespace

quint32 EncodeDuration(int seconds) {
    // Clamping comes before the cast, so a negative time is stored as 82800 (0 s). 60 s becomes
    // 82860, and 90000 s becomes 169199.
    return kTimeBase + quint32(std::clamp(seconds, 0, kMaxDuration));
}

int DecodeDuration(quint32 stored) {
    quint64 v = stored;
    // Lifting a plain count onto the base lets one subtraction serve both forms: 60 becomes 82860
    // and then 60 again, the same as a stored 82860. Without it the unsigned subtraction would
    // wrap.
    if (v < kTimeBase)
        v += kTimeBase;
    return int(std::min<quint64>(v - kTimeBase, kMaxDuration));
}

// Constructors and destructor are defined here because the header only declares QSettings, and
// unique_ptr needs the full type to delete it.
CQSettingsBackend::CQSettingsBackend() = default;
CQSettingsBackend::CQSettingsBackend(const QString& iniFile) : m_iniFile(iniFile) {}
CQSettingsBackend::~CQSettingsBackend() {
    Close();
}

int CQSettingsBackend::Open(bool& existed) {
    // Opening again first flushes and drops the earlier QSettings, so its sticky error state does
    // not carry over.
    Close();
    if (m_iniFile.isEmpty())
        m_settings = std::make_unique<QSettings>("Qeto", "Pulsaverde");
    else
        m_settings = std::make_unique<QSettings>(m_iniFile, QSettings::IniFormat);
    // Only our own key counts: no system-wide or organisation-wide fallbacks.
    m_settings->setFallbacksEnabled(false);
    // Must follow the switching off of fallbacks, or keys from a wider scope would make a new
    // store look existing.
    existed = !m_settings->allKeys().isEmpty();
    int error = int(m_settings->status());
    // A store that reads well but cannot be written is refused as a whole, so even a load then
    // keeps its defaults.
    if (error == 0 && !m_settings->isWritable())
        error = int(QSettings::AccessError);
    if (error != 0)
        m_settings.reset();
    return error;
}

void CQSettingsBackend::Close() {
    // The result of this sync is not looked at; each write has already synced and reported for
    // itself.
    if (m_settings)
        m_settings->sync();
    m_settings.reset();
}

bool CQSettingsBackend::ReadDword(const QString& name, quint32& value) {
    if (!m_settings)
        return false;
    // A missing name gives an invalid variant, which ends in the default branch and returns false.
    const QVariant v = m_settings->value(name);
    switch (v.typeId()) {
        case QMetaType::Int:
            // A registry DWORD comes back as a signed int: keep its bits.
            value = quint32(v.toInt());
            return true;
        case QMetaType::UInt:
            value = v.toUInt();
            return true;
        case QMetaType::QString:
#ifdef Q_OS_WIN
            // A registry string is not a DWORD.
            if (m_iniFile.isEmpty())
                return false;
#endif
            // Text is how an INI file keeps numbers.
            return ParseDword(v.toString(), value);
        default:
            return false;
    }
}

bool CQSettingsBackend::ReadString(const QString& name, QString& value, int maxChars) {
    if (!m_settings)
        return false;
    const QVariant v = m_settings->value(name);
    if (v.typeId() != QMetaType::QString)
        return false;
    const QString text = v.toString();
    // Text that is too long is refused, not cut, and the caller's string stays unchanged.
    if (text.size() > maxChars)
        return false;
    value = text;
    return true;
}

bool CQSettingsBackend::Write(const QString& name, const QVariant& value) {
    if (!m_settings)
        return false;
    m_settings->setValue(name, value);
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

bool CQSettingsBackend::WriteDword(const QString& name, quint32 value) {
    return Write(name, QVariant::fromValue(uint(value)));
}

bool CQSettingsBackend::WriteString(const QString& name, const QString& value) {
    return Write(name, value);
}

ISettingsBackend& SettingsBackend() {
    // Built on the first call and kept until the program ends, so callers may hold the reference
    // during a load or save.
    static CQSettingsBackend native;
    return g_backend ? *g_backend : native;
}

void SetSettingsBackend(ISettingsBackend* backend) {
    g_backend = backend;
}

void LoadPumpSettings(PumpSettings& settings, const QString& board) {
    settings = PumpSettings{};
    BoardSettingsBackend store(board);
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    if (existed) {
        quint32 v = 0;
        for (unsigned n = 1; n <= 3; ++n) {
            if (store.ReadDword(Numbered(kFrequency, n), v))
                settings.frequency[n - 1] = int(std::min<quint32>(v, INT_MAX));
        }
        for (unsigned n = 1; n <= 6; ++n) {
            if (store.ReadDword(Numbered(kAmplitude, n), v))
                settings.amplitude[n - 1] = int(std::min<quint32>(v, INT_MAX));
        }
    } else {
        WritePump(store, settings);
    }
    store.Close();
}

void SavePumpSettings(const PumpSettings& settings, const QString& board) {
    BoardSettingsBackend store(board);
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    WritePump(store, settings);
    store.Close();
}

void LoadTimerSettings(TimerSettings& settings, const QString& board) {
    settings = TimerSettings{};
    BoardSettingsBackend store(board);
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    if (existed) {
        quint32 v = 0;
        for (unsigned n = 1; n <= 6; ++n) {
            if (store.ReadDword(Numbered(kOffTime, n), v))
                settings.offSeconds[n - 1] = DecodeDuration(v);
            if (store.ReadDword(Numbered(kOnTime, n), v))
                settings.onSeconds[n - 1] = DecodeDuration(v);
            if (store.ReadDword(Numbered(kOffFirst, n), v))
                settings.offFirst[n - 1] = v != 0;
        }
    } else {
        WriteTimer(store, settings);
    }
    store.Close();
}

void SaveTimerSettings(const TimerSettings& settings, const QString& board) {
    BoardSettingsBackend store(board);
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    WriteTimer(store, settings);
    store.Close();
}

// Unlike the pump and timer loads, this one does not reset the struct: what the caller put in
// stays wherever the store has no usable value.
void LoadMainSettings(MainSettings& settings) {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    if (existed) {
        QString port;
        if (store.ReadString(kComport, port, kMaxComportChars))
            settings.lastPortName = port;
        // The word NONE stands for no port and becomes an empty name, even when it came from the
        // caller rather than the store.
        if (settings.lastPortName == QLatin1String("NONE"))
            settings.lastPortName.clear();
        quint32 v = 0;
        if (store.ReadDword(kDebugMode, v))
            settings.debugMode = v != 0;
    } else {
        // No port is open this early: the remembered name is what there is to keep.
        WriteMain(store, settings.lastPortName, settings.debugMode);
    }
    store.Close();
}

void SaveMainSettings(const QString& portName, bool debugMode) {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    WriteMain(store, portName, debugMode);
    store.Close();
}

void LoadSlotKinds(int (&kinds)[kSlotCount], const QString& board) {
    for (int& kind : kinds)
        kind = 0;
    BoardSettingsBackend store(board);
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    quint32 v = 0;
    for (unsigned n = 1; n <= kSlotCount; ++n) {
        if (store.ReadDword(Numbered(kSlotKind, n), v) && v < kSlotKindCodes)
            kinds[n - 1] = int(v);
    }
    store.Close();
}

void SaveSlotKinds(const int (&kinds)[kSlotCount], const QString& board) {
    BoardSettingsBackend store(board);
    bool existed = false;
    if (!OpenStore(store, existed))
        return;
    for (unsigned n = 1; n <= kSlotCount; ++n)
        WriteNumbered(store, kSlotKind, n, quint32(std::max(0, kinds[n - 1])), "Slot");
    store.Close();
}
