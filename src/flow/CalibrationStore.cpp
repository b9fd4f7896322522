/*
 * Keeps measured flow curves in the settings store as JSON text, together with the age limit after
 * which they count as old. Key builds the value name that Load, Save and Remove share, and refuses
 * bad arguments before the store is opened. Every successful open is paired with a close before
 * the method returns. Saves and removals also raise a process-wide counter, which tells holders of
 * earlier curves to load them again.
 */
#include "flow/CalibrationStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <atomic>

#include "board/DeviceTypes.h"
#include "settings/ErrorLog.h"
#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"

namespace {

// A curve of a few dozen points takes a few kB; far more is not ours.
constexpr int kMaxJsonChars = 256 * 1024;
constexpr int kMaxAgeDaysLimit = 3650;
std::atomic<quint64> g_generation{0};

}  // namespace

QString FluidName(int fluid) {
    switch (fluid) {
        case static_cast<int>(Fluid::Water):
            return QStringLiteral("water");
        case static_cast<int>(Fluid::Ipa):
            return QStringLiteral("IPA");
        default:
            return {};
    }
}

QString CalibrationStore::Key(const QString& identity, int channel, int fluid) {
    if (identity.isEmpty() || channel < 0 || channel >= kChannelCount || fluid < 0 ||
        fluid >= kFluidCount)
        return {};
    // The identity is a device path or a serial number: encoded, so that its
    // slashes make no groups of their own in the store.
    const QString board = QString::fromLatin1(identity.toUtf8().toPercentEncoding());
    return QString::fromLatin1(SettingKeys::kCalibration).arg(board).arg(channel + 1).arg(fluid);
}

std::optional<Calibration> CalibrationStore::Load(const QString& identity, int channel, int fluid) {
    const QString key = Key(identity, channel, fluid);
    if (key.isEmpty())
        return std::nullopt;
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return std::nullopt;
    QString text;
    const bool read = store.ReadString(key, text, kMaxJsonChars);
    store.Close();
    if (!read)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    const QJsonObject o = doc.object();
    auto curve = FlowCurve::FromJson(o.value(QStringLiteral("curve")).toObject());
    const QDateTime when =
        QDateTime::fromString(o.value(QStringLiteral("measuredAt")).toString(), Qt::ISODate);
    // One check covers all the steps above: broken JSON yields an empty object, whose missing
    // version makes FromJson return nothing.
    if (error.error != QJsonParseError::NoError || !curve || !when.isValid()) {
        TraceDebug("Calibration %s is damaged; measure it again\n", qPrintable(key));
        return std::nullopt;
    }
    return Calibration{*curve, when.toUTC()};
}

bool CalibrationStore::Save(const QString& identity, int channel, int fluid,
                            const Calibration& calibration) {
    const QString key = Key(identity, channel, fluid);
    // An invalid time is refused here because Load would reject the stored entry.
    if (key.isEmpty() || !calibration.measuredAt.isValid())
        return false;
    // Load reads back only curve and measuredAt; the channel, counted from 1 here, and the fluid's
    // name are extra, since the key decides which calibration this is.
    const QJsonObject o{
        {QStringLiteral("curve"), calibration.curve.ToJson()},
        {QStringLiteral("measuredAt"), calibration.measuredAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("channel"), channel + 1},
        {QStringLiteral("fluid"), FluidName(fluid)},
    };
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return false;
    const bool ok =
        store.WriteString(key, QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    store.Close();
    // Raised after the write, so whoever sees the new number reads the new text. A failed write
    // raises it too, which costs only a needless reload.
    ++g_generation;
    return ok;
}

bool CalibrationStore::Remove(const QString& identity, int channel, int fluid) {
    const QString key = Key(identity, channel, fluid);
    if (key.isEmpty())
        return false;
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return false;
    // The store has no removal: an empty text reads as no calibration.
    const bool ok = store.WriteString(key, QString());
    store.Close();
    ++g_generation;
    return ok;
}

// Take the number before loading and compare it later; taken afterwards, it could hide a save made
// in between.
quint64 CalibrationStore::Generation() {
    return g_generation.load();
}

int CalibrationStore::MaxAgeDays() {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return kDefaultMaxAgeDays;
    quint32 days = 0;
    const bool read =
        store.ReadDword(QString::fromLatin1(SettingKeys::kCalibrationMaxAgeDays), days);
    store.Close();
    // A stored number outside 1 to 3650 gives the default, not the nearest limit: 5000 reads as 30
    // days.
    if (!read || days < 1 || days > kMaxAgeDaysLimit)
        return kDefaultMaxAgeDays;
    return static_cast<int>(days);
}

void CalibrationStore::SetMaxAgeDays(int days) {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return;
    // Clamped while still signed: -5 becomes 1, where a plain cast would give a huge number.
    store.WriteDword(QString::fromLatin1(SettingKeys::kCalibrationMaxAgeDays),
                     static_cast<quint32>(std::clamp(days, 1, kMaxAgeDaysLimit)));
    store.Close();
}

// The limit itself counts as old: with 30 days, a curve measured at noon is old from noon on the
// thirtieth day after.
bool CalibrationStore::IsOld(const Calibration& calibration, const QDateTime& now, int maxAgeDays) {
    return calibration.measuredAt.addDays(maxAgeDays) <= now;
}
