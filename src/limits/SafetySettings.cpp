/*
 * Supplies the default safety limits and alarm rules, reads and writes them in a board's settings
 * store, and puts odd values back in order. Both loads take the same path: reset to the defaults,
 * overwrite whatever the store holds in readable form, close the store, then sanitize and trace a
 * line per replacement. The readers mostly judge whether a value can be parsed; ranges are left to
 * the Sanitize functions, so these must run after the last read. The saves write what they are
 * handed without sanitizing it, in forms the readers take back.
 */
#include "limits/SafetySettings.h"

#include <QByteArray>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "board/DriverRanges.h"
#include "board/Quantities.h"
#include "settings/BoardSettingsBackend.h"
#include "settings/ErrorLog.h"
#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"

using namespace SettingKeys;

namespace {

// The line goes in as an argument, not as the format, because it can quote stored text: a percent
// sign in it must not be taken for a conversion.
void Trace(const QString& line) {
    TraceDebug("%s", qPrintable(line));
}

// The store stays open between these; each reports a value of the wrong type
// (present, but not what the key holds) and leaves the default in place.
bool ReadInt(ISettingsBackend& store, const QString& name, int& value) {
    quint32 v = 0;
    // The number form is tried first, then text. True means value was overwritten; on false the
    // caller's default still stands, so callers with a good default can ignore the result.
    if (store.ReadDword(name, v)) {
        // A registry DWORD keeps a negative number's bits.
        value = v > quint32(INT_MAX) ? -1 : int(v);
        return true;
    }
    QString text;
    // An empty text counts as missing and falls through without a trace line. Text beyond the int
    // range fails toInt and is reported like any other non-number.
    if (store.ReadString(name, text, 64) && !text.isEmpty()) {
        bool ok = false;
        const int parsed = text.toInt(&ok);
        if (ok) {
            value = parsed;  // a negative number, which the check below refuses
            return true;
        }
        Trace(QStringLiteral("Safety setting %1: \"%2\" is not a number, using the default")
                  .arg(name, text));
    }
    return false;
}

// Empty or missing: no threshold. Numbers in the C locale whatever the user's.
bool ReadThreshold(ISettingsBackend& store, const QString& name, bool& has, double& value) {
    QString text;
    // Text comes first here, since a DWORD cannot hold a fraction. The DWORD is only looked at
    // when no text can be read.
    if (!store.ReadString(name, text, 64)) {
        quint32 v = 0;
        if (store.ReadDword(name, v)) {
            has = true;
            // Unlike ReadInt, a negative number keeps its value, as a threshold may well be below
            // zero: 0xFFFFFFFB becomes -5.
            value = v > quint32(INT_MAX) ? double(qint32(v)) : double(v);
        }
        // With neither form present this hands back has as it came in, so callers must pass it in
        // as false.
        return has;
    }
    text = text.trimmed();
    if (text.isEmpty())
        return false;
    const QByteArray bytes = text.toLatin1();
    double parsed = 0;
    const auto [end, ec] =
        std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), parsed);
    // from_chars stops at the first character it cannot use, so the end is checked too: "1,5"
    // parses as 1 and stops at the comma, and is refused rather than taken as 1. It also accepts
    // "inf" and "nan", which could not be compared sensibly with a reading.
    if (ec != std::errc() || end != bytes.constData() + bytes.size() || !std::isfinite(parsed)) {
        Trace(QStringLiteral("Safety setting %1: \"%2\" is not a number, no threshold")
                  .arg(name, text));
        return false;
    }
    has = true;
    value = parsed;
    return true;
}

// Twelve significant digits, with a point as the decimal sign whatever the locale, which is what
// ReadThreshold expects. Further digits are rounded away: 1234567.1234567 is stored as
// 1234567.12346.
QString FormatNumber(double v) {
    return QString::number(v, 'g', 12);
}

QString AlarmKey(const char* pattern, SensorKind kind) {
    return QString::fromLatin1(pattern).arg(QuantityKey(kind));
}

// Open reports success as 0. Whether the store existed before makes no difference here: missing
// values simply leave the defaults.
bool OpenSafetyStore(ISettingsBackend& store) {
    bool existed = false;
    return store.Open(existed) == 0;
}

}  // namespace

QString AlarmActionName(AlarmAction action) {
    switch (action) {
        case AlarmAction::Note:
            return QStringLiteral("note");
        case AlarmAction::Warn:
            return QStringLiteral("warn");
        case AlarmAction::ChannelsOff:
            return QStringLiteral("channels off");
        case AlarmAction::AllOff:
            return QStringLiteral("all off");
        case AlarmAction::AllBoardsOff:
            return QStringLiteral("all boards off");
    }
    // Reached only by a number outside the enum, which its std::uint8_t base can hold, for
    // instance from a cast of a stored value.
    return {};
}

// A channel out of range gives 0, so a caller using the result as an upper bound allows nothing
// there.
int DriverMaxAmplitude(int channel) {
    return channel >= 0 && channel < kChannelCount ? kAmplitudeRange[channel].maximum : 0;
}

int DriverMaxFrequency(int channel) {
    if (channel < 0 || channel >= kChannelCount)
        return 0;
    if (channel < 4)
        return kFrequencyRange[0].maximum;
    // Two ranges can apply to CH5, so the larger maximum counts; taking just one could cut off
    // values the other permits.
    if (channel == 4)
        return std::max(kFrequencyRange[1].maximum, kSalvaFrequencyRange.maximum);
    return kFrequencyRange[2].maximum;
}

// The two arrays have no initializers of their own, so this loop is what gives them values.
// Starting at the drivers' maxima means the limits hold nothing back until the user lowers one.
SafetyLimits::SafetyLimits() {
    for (int c = 0; c < kChannelCount; ++c) {
        maxAmplitude[c] = DriverMaxAmplitude(c);
        maxFrequency[c] = DriverMaxFrequency(c);
    }
}

int SafetyLimits::FrequencyLimit(int group) const {
    switch (group) {
        case 0:
            // With limits of 300, 800, 800 and 800 the group gets 300, since one frequency drives
            // all four channels and must suit the strictest.
            return *std::min_element(maxFrequency, maxFrequency + 4);
        case 1:
            return maxFrequency[4];
        case 2:
            return maxFrequency[5];
        default:
            return -1;
    }
}

QStringList SanitizeLimits(SafetyLimits& limits) {
    QStringList lines;
    for (int c = 0; c < kChannelCount; ++c) {
        const int ampMax = DriverMaxAmplitude(c);
        // Both ends are allowed: a limit of 0 is kept as a valid choice.
        if (limits.maxAmplitude[c] < 0 || limits.maxAmplitude[c] > ampMax) {
            lines << QStringLiteral(
                         "Safety limit: CH%1 highest amplitude %2 is outside 0..%3, using %3")
                         .arg(c + 1)
                         .arg(limits.maxAmplitude[c])
                         .arg(ampMax);
            limits.maxAmplitude[c] = ampMax;
        }
        const int freqMax = DriverMaxFrequency(c);
        if (limits.maxFrequency[c] < 0 || limits.maxFrequency[c] > freqMax) {
            lines << QStringLiteral(
                         "Safety limit: CH%1 highest frequency %2 is outside 0..%3, using %3")
                         .arg(c + 1)
                         .arg(limits.maxFrequency[c])
                         .arg(freqMax);
            limits.maxFrequency[c] = freqMax;
        }
    }
    if (limits.targetCeiling < 0) {
        lines << QStringLiteral("Safety limit: regulation target ceiling %1 is negative, using %2")
                     .arg(limits.targetCeiling)
                     .arg(SafetyLimits::kDefaultTargetCeiling);
        limits.targetCeiling = SafetyLimits::kDefaultTargetCeiling;
    }
    return lines;
}

QStringList SanitizeAlarms(AlarmSettings& alarms) {
    QStringList lines;
    // Takes the fallback from the caller, because the default action differs: a lost port goes
    // back to AllOff, the others to Warn. Only the upper end needs checking, as the enum's base
    // type is unsigned.
    auto checkAction = [&lines](AlarmAction& action, const QString& what, AlarmAction fallback) {
        if (static_cast<int>(action) >= kAlarmActionCount) {
            lines << QStringLiteral("Safety alarm %1: unknown action %2, using %3")
                         .arg(what)
                         .arg(static_cast<int>(action))
                         .arg(AlarmActionName(fallback));
            action = fallback;
        }
    };
    for (int k = 1; k < kSensorKindCount; ++k) {
        AlarmRule& rule = alarms.rules[k];
        const QString name = QuantityKey(static_cast<SensorKind>(k));
        // Equal thresholds count as crossed, so low 5 with high 5 turns the alarm off. With only
        // one side set there is nothing to compare, and just its finiteness matters.
        if ((rule.hasLow && !std::isfinite(rule.low)) ||
            (rule.hasHigh && !std::isfinite(rule.high)) ||
            (rule.hasLow && rule.hasHigh && rule.low >= rule.high)) {
            lines << QStringLiteral("Safety alarm %1: low %2 is not below high %3, alarm off")
                         .arg(name, FormatNumber(rule.low), FormatNumber(rule.high));
            // Clearing both flags is enough to disarm the rule; its action, hold time and channels
            // are kept.
            rule.hasLow = rule.hasHigh = false;
        }
        // NaN needs the isfinite test, since NaN < 0 is false.
        if (!std::isfinite(rule.hysteresis) || rule.hysteresis < 0) {
            lines << QStringLiteral("Safety alarm %1: hysteresis %2 is negative, using 0")
                         .arg(name, FormatNumber(rule.hysteresis));
            rule.hysteresis = 0;
        }
        if (rule.holdMs < 0) {
            lines << QStringLiteral("Safety alarm %1: hold time %2 ms is negative, using %3 ms")
                         .arg(name)
                         .arg(rule.holdMs)
                         .arg(AlarmRule::kDefaultHoldMs);
            rule.holdMs = AlarmRule::kDefaultHoldMs;
        }
        checkAction(rule.action, name, AlarmAction::Warn);
    }
    // Zero is refused here, whereas a hold time of 0 is accepted above.
    if (alarms.noDataMs <= 0) {
        lines << QStringLiteral("Safety alarm no data: time %1 ms is not positive, using %2 ms")
                     .arg(alarms.noDataMs)
                     .arg(AlarmSettings::kDefaultNoDataMs);
        alarms.noDataMs = AlarmSettings::kDefaultNoDataMs;
    }
    checkAction(alarms.noDataAction, QStringLiteral("no data"), AlarmAction::Warn);
    checkAction(alarms.portLostAction, QStringLiteral("lost port"), AlarmAction::AllOff);
    return lines;
}

void LoadSafetyLimits(SafetyLimits& limits, const QString& board) {
    // Resetting first means a store that does not open leaves plain defaults, not whatever the
    // caller's object held before.
    limits = SafetyLimits();
    BoardSettingsBackend store(board);
    if (!OpenSafetyStore(store))
        return;
    for (unsigned n = 1; n <= kChannelCount; ++n) {
        // The keys count channels from 1, the arrays from 0.
        ReadInt(store, Numbered(kSafetyMaxAmplitude, n), limits.maxAmplitude[n - 1]);
        ReadInt(store, Numbered(kSafetyMaxFrequency, n), limits.maxFrequency[n - 1]);
    }
    ReadInt(store, QString::fromLatin1(kSafetyTargetCeiling), limits.targetCeiling);
    for (unsigned v = 1; v <= 2; ++v) {
        int open = 0;
        // Only exactly 1 means open; any other number that can be read, such as 2, means closed.
        if (ReadInt(store, Numbered(kSafetyValveOpen, v), open))
            limits.valveSafeOpen[v - 1] = open == 1;
    }
    store.Close();
    for (const QString& line : SanitizeLimits(limits))
        Trace(line);
}

void SaveSafetyLimits(const SafetyLimits& limits, const QString& board) {
    BoardSettingsBackend store(board);
    if (!OpenSafetyStore(store))
        return;
    for (unsigned n = 1; n <= kChannelCount; ++n) {
        // A negative limit would be stored as its bits, come back from ReadInt as -1 and be
        // replaced by the default on loading.
        store.WriteDword(Numbered(kSafetyMaxAmplitude, n), quint32(limits.maxAmplitude[n - 1]));
        store.WriteDword(Numbered(kSafetyMaxFrequency, n), quint32(limits.maxFrequency[n - 1]));
    }
    store.WriteDword(QString::fromLatin1(kSafetyTargetCeiling), quint32(limits.targetCeiling));
    for (unsigned v = 1; v <= 2; ++v)
        store.WriteDword(Numbered(kSafetyValveOpen, v), limits.valveSafeOpen[v - 1] ? 1 : 0);
    store.Close();
}

void LoadAlarmSettings(AlarmSettings& alarms, const QString& board) {
    alarms = AlarmSettings();
    BoardSettingsBackend store(board);
    if (!OpenSafetyStore(store))
        return;
    auto readAction = [&store](const QString& name, AlarmAction& action) {
        int v = 0;
        if (ReadInt(store, name, v))
            action = static_cast<AlarmAction>(std::clamp(v, 0, 255));
    };
    // Starts at 1 because slot 0 of the rules is unused; saving and sanitizing skip it too.
    for (int k = 1; k < kSensorKindCount; ++k) {
        const auto kind = static_cast<SensorKind>(k);
        AlarmRule& rule = alarms.rules[k];
        // The flag is filled in directly, which relies on the reset above having left it false.
        ReadThreshold(store, AlarmKey(kSafetyAlarmLow, kind), rule.hasLow, rule.low);
        ReadThreshold(store, AlarmKey(kSafetyAlarmHigh, kind), rule.hasHigh, rule.high);
        // Hysteresis has no "not set" state, so the flag is thrown away: a missing or unreadable
        // value leaves the default 0.
        bool hasHysteresis = false;
        ReadThreshold(store, AlarmKey(kSafetyAlarmHysteresis, kind), hasHysteresis,
                      rule.hysteresis);
        ReadInt(store, AlarmKey(kSafetyAlarmHoldMs, kind), rule.holdMs);
        readAction(AlarmKey(kSafetyAlarmAction, kind), rule.action);
        int channels = 0;
        // Keeps bits 0 to 5, for CH1 to CH6: 0x41 becomes 0x01.
        if (ReadInt(store, AlarmKey(kSafetyAlarmChannels, kind), channels))
            rule.channels = std::uint8_t(channels & 0x3f);
    }
    ReadInt(store, QString::fromLatin1(kSafetyStaleMs), alarms.noDataMs);
    readAction(QString::fromLatin1(kSafetyNoDataAction), alarms.noDataAction);
    readAction(QString::fromLatin1(kSafetyPortLostAction), alarms.portLostAction);
    store.Close();
    for (const QString& line : SanitizeAlarms(alarms))
        Trace(line);
}

void SaveAlarmSettings(const AlarmSettings& alarms, const QString& board) {
    BoardSettingsBackend store(board);
    if (!OpenSafetyStore(store))
        return;
    for (int k = 1; k < kSensorKindCount; ++k) {
        const auto kind = static_cast<SensorKind>(k);
        const AlarmRule& rule = alarms.rules[k];
        // A side that is not set is written as an empty text, which ReadThreshold takes as no
        // threshold. Skipping the write instead would leave an earlier number in the store, and
        // the alarm would be armed again at the next load.
        store.WriteString(AlarmKey(kSafetyAlarmLow, kind),
                          rule.hasLow ? FormatNumber(rule.low) : QString());
        store.WriteString(AlarmKey(kSafetyAlarmHigh, kind),
                          rule.hasHigh ? FormatNumber(rule.high) : QString());
        store.WriteString(AlarmKey(kSafetyAlarmHysteresis, kind), FormatNumber(rule.hysteresis));
        store.WriteDword(AlarmKey(kSafetyAlarmHoldMs, kind), quint32(rule.holdMs));
        store.WriteDword(AlarmKey(kSafetyAlarmAction, kind), quint32(rule.action));
        store.WriteDword(AlarmKey(kSafetyAlarmChannels, kind), rule.channels);
    }
    store.WriteDword(QString::fromLatin1(kSafetyStaleMs), quint32(alarms.noDataMs));
    store.WriteDword(QString::fromLatin1(kSafetyNoDataAction), quint32(alarms.noDataAction));
    store.WriteDword(QString::fromLatin1(kSafetyPortLostAction), quint32(alarms.portLostAction));
    store.Close();
}
