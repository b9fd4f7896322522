/*
 * Serves the settings code from a map in memory: a test presets values, openError and
 * failingWrites, runs the load and save functions, then reads back written, values and the open
 * and close counts.
 */
#pragma once

#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include "settings/SettingsStore.h"

// In-memory key: records the order of writes, fails on request.
class CFakeSettingsBackend : public ISettingsBackend {
public:
    int openError = 0;
    QSet<QString> failingWrites;
    QMap<QString, QVariant> values;
    QStringList written;
    int opens = 0;
    int closes = 0;

    int Open(bool& existed) override {
        ++opens;
        // One preset value is enough to make the key count as existing; an empty map means a new
        // one.
        existed = !values.isEmpty();
        return openError;
    }
    void Close() override { ++closes; }
    bool ReadDword(const QString& name, quint32& value) override {
        const QVariant v = values.value(name);
        // The type has to match exactly: an int 7 put into values reads as missing, a 7u does not.
        if (v.typeId() != QMetaType::UInt)
            return false;
        value = v.toUInt();
        return true;
    }
    bool ReadString(const QString& name, QString& value, int maxChars) override {
        const QVariant v = values.value(name);
        if (v.typeId() != QMetaType::QString || v.toString().size() > maxChars)
            return false;
        value = v.toString();
        return true;
    }
    bool WriteDword(const QString& name, quint32 value) override {
        return Write(name, QVariant::fromValue(uint(value)));
    }
    bool WriteString(const QString& name, const QString& value) override {
        return Write(name, value);
    }

private:
    bool Write(const QString& name, const QVariant& value) {
        // Noted before the failure check, so a refused write shows up in written but not in
        // values.
        written << name;
        if (failingWrites.contains(name))
            return false;
        values[name] = value;
        return true;
    }
};
