/*
 * Builds the JSON texts by appending bytes to a QByteArray. AppendValue and AppendEvent grow a
 * bare list of entries, which Batch later wraps with the board's name; Birth writes a whole object
 * at once. All variable text goes through AppendString except the member name in Batch.
 */
#include "lab/LabPayloads.h"

#include <QLocale>
#include <cmath>

// Adds the quotes itself, so callers pass plain text.
void LabPayloads::AppendString(QByteArray& out, const QString& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // JSON forbids raw control characters, so the rest become four hex digits: byte
                // 0x1b ends in 001b. Bytes from 0x80 up are parts of UTF-8 characters and pass
                // unchanged, which is why the comparison needs the unsigned copy.
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void LabPayloads::AppendNumber(QByteArray& out, double value) {
    // JSON has no form for infinity or NaN; null keeps the entry valid and its member present.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

void LabPayloads::AppendValue(QByteArray& list, const LabValue& v) {
    // An empty list is what marks the first entry, so a batch must start from an empty array,
    // without a bracket.
    if (!list.isEmpty())
        list += ',';
    list += "{\"quantity\":";
    AppendString(list, v.quantity);
    list += ",\"value\":";
    AppendNumber(list, v.value);
    list += ",\"unit\":";
    AppendString(list, v.unit);
    list += ",\"time\":";
    AppendString(list, v.utc);
    list += ",\"monotonic\":";
    // Nanoseconds become seconds: 1500000000 is written as 1.5.
    AppendNumber(list, static_cast<double>(v.monoNs) / 1e9);
    list += '}';
}

void LabPayloads::AppendEvent(QByteArray& list, const LabEvent& e) {
    if (!list.isEmpty())
        list += ',';
    list += "{\"kind\":";
    AppendString(list, e.kind);
    list += ",\"source\":";
    AppendString(list, e.source);
    list += ",\"text\":";
    AppendString(list, e.text);
    // The member is left out, not sent empty, for events without a verdict.
    if (!e.verdict.isEmpty()) {
        list += ",\"verdict\":";
        AppendString(list, e.verdict);
    }
    list += ",\"time\":";
    AppendString(list, e.utc);
    list += ",\"monotonic\":";
    AppendNumber(list, static_cast<double>(e.monoNs) / 1e9);
    list += '}';
}

// The member name is written without escaping, so it must be a plain literal. An empty list still
// gives a valid, empty array.
QByteArray LabPayloads::Batch(const QString& board, const char* member, const QByteArray& list) {
    QByteArray out;
    out.reserve(list.size() + 48);
    out += "{\"board\":";
    AppendString(out, board);
    out += ",\"";
    out += member;
    out += "\":[";
    out += list;
    out += "]}";
    return out;
}

// With no boards the array is written empty, so the member is always there for readers.
QByteArray LabPayloads::Birth(const QString& version, const QStringList& boards,
                              const QString& startedUtc, bool remoteControl) {
    QByteArray out = "{\"status\":\"online\",\"version\":";
    AppendString(out, version);
    out += ",\"boards\":[";
    for (qsizetype i = 0; i < boards.size(); ++i) {
        if (i > 0)
            out += ',';
        AppendString(out, boards.at(i));
    }
    out += "],\"started\":";
    AppendString(out, startedUtc);
    out += ",\"remoteControl\":";
    out += remoteControl ? "true" : "false";
    out += '}';
    return out;
}
