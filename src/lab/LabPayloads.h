#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// One value as the lab network sends it, live or from the record.
struct LabValue {
    QString quantity;  // the quantity's key ("pressure")
    QString unit;
    double value = 0;
    QString utc;  // ISO 8601 with milliseconds, as the record stores it
    qint64 monoNs = 0;
};

// One event as the record keeps it (command, alarm, protocol step, ...).
struct LabEvent {
    QString kind;
    QString source;
    QString text;
    QString verdict;
    QString utc;
    qint64 monoNs = 0;
};

// The JSON texts the node publishes, written directly: values arrive by the
// thousand a second and a document object per value would cost more than the
// rest of the node. Numbers in the shortest form that reads back the same,
// whatever the locale; "monotonic" in seconds of the steady clock the values
// are stamped with, as the automation interface gives it.
class LabPayloads {
public:
    // Appends one entry to a list being built (a comma before all but the first).
    static void AppendValue(QByteArray& list, const LabValue& value);
    static void AppendEvent(QByteArray& list, const LabEvent& event);
    // {"board":"left","values":[...]} (member "values" or "events").
    static QByteArray Batch(const QString& board, const char* member, const QByteArray& list);

    // The retained birth, and the will that replaces it.
    static QByteArray Birth(const QString& version, const QStringList& boards,
                            const QString& startedUtc, bool remoteControl);
    static QByteArray Offline() { return QByteArrayLiteral("\"offline\""); }

    static void AppendString(QByteArray& out, const QString& text);
    static void AppendNumber(QByteArray& out, double value);
};
