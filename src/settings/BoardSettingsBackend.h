#pragma once

#include <QString>

#include "settings/SettingsStore.h"

// One board's own values in the settings: under "Boards/<identity>/" (the
// identity percent-encoded, so a device path stays one group). A value the
// board has not saved yet is read from the program's plain value, which is
// what a board new to the program starts from; each save writes both, so the
// plain value is always the one saved last. Without an identity (no board
// known yet) it is the plain store alone.
class BoardSettingsBackend : public ISettingsBackend {
public:
    // Over the backend in force (SettingsBackend()).
    explicit BoardSettingsBackend(const QString& identity);
    BoardSettingsBackend(ISettingsBackend& inner, const QString& identity);

    // "Boards/<encoded identity>/", empty without an identity.
    static QString GroupOf(const QString& identity);

    // The board has a value of its own under name (opens and closes the store).
    bool HasOwn(const QString& name);

    int Open(bool& existed) override;
    void Close() override;
    bool ReadDword(const QString& name, quint32& value) override;
    bool ReadString(const QString& name, QString& value, int maxChars) override;
    bool WriteDword(const QString& name, quint32 value) override;
    bool WriteString(const QString& name, const QString& value) override;

private:
    ISettingsBackend& m_inner;
    QString m_group;
};
