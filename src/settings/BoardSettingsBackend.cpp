#include "settings/BoardSettingsBackend.h"

#include "settings/SettingKeys.h"

BoardSettingsBackend::BoardSettingsBackend(const QString& identity)
    : BoardSettingsBackend(SettingsBackend(), identity) {}

BoardSettingsBackend::BoardSettingsBackend(ISettingsBackend& inner, const QString& identity)
    : m_inner(inner), m_group(GroupOf(identity)) {}

QString BoardSettingsBackend::GroupOf(const QString& identity) {
    if (identity.isEmpty())
        return {};
    return QString::fromLatin1(SettingKeys::kBoardGroup)
        .arg(QString::fromLatin1(identity.toUtf8().toPercentEncoding()));
}

bool BoardSettingsBackend::HasOwn(const QString& name) {
    if (m_group.isEmpty())
        return false;
    bool existed = false;
    if (m_inner.Open(existed) != 0)
        return false;
    quint32 number = 0;
    QString text;
    const bool has =
        m_inner.ReadDword(m_group + name, number) || m_inner.ReadString(m_group + name, text, 1024);
    m_inner.Close();
    return has;
}

int BoardSettingsBackend::Open(bool& existed) {
    return m_inner.Open(existed);
}

void BoardSettingsBackend::Close() {
    m_inner.Close();
}

bool BoardSettingsBackend::ReadDword(const QString& name, quint32& value) {
    return (!m_group.isEmpty() && m_inner.ReadDword(m_group + name, value)) ||
           m_inner.ReadDword(name, value);
}

bool BoardSettingsBackend::ReadString(const QString& name, QString& value, int maxChars) {
    return (!m_group.isEmpty() && m_inner.ReadString(m_group + name, value, maxChars)) ||
           m_inner.ReadString(name, value, maxChars);
}

bool BoardSettingsBackend::WriteDword(const QString& name, quint32 value) {
    const bool plain = m_inner.WriteDword(name, value);
    return (m_group.isEmpty() || m_inner.WriteDword(m_group + name, value)) && plain;
}

bool BoardSettingsBackend::WriteString(const QString& name, const QString& value) {
    const bool plain = m_inner.WriteString(name, value);
    return (m_group.isEmpty() || m_inner.WriteString(m_group + name, value)) && plain;
}
