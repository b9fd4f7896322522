#include "settings/LabSettings.h"

#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"

namespace {

constexpr int kMaxChars = 1024;

struct TextField {
    const char* key;
    QString LabSettings::*field;
};

const TextField kTextFields[] = {
    {SettingKeys::kLabBroker, &LabSettings::broker},
    {SettingKeys::kLabNode, &LabSettings::node},
    {SettingKeys::kLabCaFile, &LabSettings::caFile},
    {SettingKeys::kLabCertFile, &LabSettings::certFile},
    {SettingKeys::kLabKeyFile, &LabSettings::keyFile},
    {SettingKeys::kLabUser, &LabSettings::user},
    {SettingKeys::kLabPasswordFile, &LabSettings::passwordFile},
    {SettingKeys::kLabOperators, &LabSettings::operators},
};

}  // namespace

LabSettings LoadLabSettings() {
    LabSettings settings;
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return settings;
    quint32 value = 0;
    settings.enabled =
        store.ReadDword(QString::fromLatin1(SettingKeys::kLabEnabled), value) && value == 1;
    if (store.ReadDword(QString::fromLatin1(SettingKeys::kLabKeepAlive), value) && value > 0 &&
        value <= 3600)
        settings.keepAliveSeconds = static_cast<int>(value);
    for (const TextField& f : kTextFields) {
        QString text;
        if (store.ReadString(QString::fromLatin1(f.key), text, kMaxChars))
            settings.*f.field = text;
    }
    store.Close();
    return settings;
}

void SaveLabSettings(const LabSettings& settings) {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return;
    store.WriteDword(QString::fromLatin1(SettingKeys::kLabEnabled), settings.enabled ? 1 : 0);
    store.WriteDword(QString::fromLatin1(SettingKeys::kLabKeepAlive),
                     static_cast<quint32>(settings.keepAliveSeconds));
    for (const TextField& f : kTextFields)
        store.WriteString(QString::fromLatin1(f.key), settings.*f.field);
    store.Close();
}
