// The node's JSON, written by hand for speed: whatever a board's name, an
// event's text or a value holds, a JSON reader gets back exactly what went
// in, under any locale.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QtTest>
#include <clocale>
#include <limits>

#include "lab/LabPayloads.h"

// Builds payloads with LabPayloads, reads them back with Qt's own JSON parser and compares fields,
// so the writer is held to what a reader sees and not to a fixed layout. AppendEvent and
// AppendValue add entries to a plain byte array; Batch then wraps that list with the board's name
// under the given key, and Parse returns the resulting object. The locale set in initTestCase
// belongs to the whole process and so holds for each case after it.
class TestLabPayloads : public QObject {
    Q_OBJECT

    static QJsonObject Parse(const QByteArray& text) {
        QJsonParseError error{};
        // A text that doesn't parse gives a null document, whose object() is empty. The caller's
        // comparisons then fail on missing fields, and the warning shows the text that caused it.
        const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
        if (error.error != QJsonParseError::NoError)
            qWarning() << error.errorString() << text;
        return doc.object();
    }

private slots:
    // Runs once, after the application object exists. That order matters on Unix, where
    // QCoreApplication sets the C locale from the environment and would overwrite an earlier
    // choice.
    void initTestCase() {
        // A decimal comma must not reach the numbers.
        std::setlocale(LC_ALL, "de_DE.UTF-8");
        // Qt's default locale is separate from the C one. With either leaking into the writer, 0.1
        // would become 0,1 and break the entry.
        QLocale::setDefault(QLocale(QLocale::German));
    }

    void textsComeBackAsTheyWent_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("CH1 on");
        QTest::newRow("quotes and backslashes") << QStringLiteral("say \"no\" \\ twice");
        QTest::newRow("line ends and tabs") << QStringLiteral("a\nb\r\tc");
        // JSON forbids raw characters below U+0020 in a string, so the first two must be escaped;
        // U+007F may stand as it is.
        QTest::newRow("control characters") << QString::fromUtf16(u"\u0001\u001f\u007f");
        QTest::newRow("beyond ASCII") << QStringLiteral("Durchfluss µl/min, 25 °C, 水");
        // Unescaped, the quote would end the string early and the rest would be read as JSON
        // structure.
        QTest::newRow("a closing brace and bracket") << QStringLiteral("]}\",\"x\":1");
    }
    void textsComeBackAsTheyWent() {
        QFETCH(QString, text);
        QByteArray list;
        // The same text fills three fields here and the board's name in Batch, so a single place
        // that forgets to escape shows up.
        LabPayloads::AppendEvent(list, {QStringLiteral("note"), text, text, text,
                                        QStringLiteral("2026-01-01T00:00:00.000Z"), 1});
        const QJsonObject doc = Parse(LabPayloads::Batch(text, "events", list));
        QCOMPARE(doc.value(u"board").toString(), text);
        const QJsonObject event = doc.value(u"events").toArray().at(0).toObject();
        QCOMPARE(event.value(u"source").toString(), text);
        QCOMPARE(event.value(u"text").toString(), text);
        QCOMPARE(event.value(u"verdict").toString(), text);
    }

    void numbersReadBackExactly_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<qint64>("monoNs");
        QTest::newRow("zero") << 0.0 << qint64(1);
        QTest::newRow("a fraction") << 0.1 << qint64(123'456'789);
        QTest::newRow("a sensor's volts") << 2.5732421875 << qint64(1'931'970'783'881);
        // Six fixed decimals would turn this into -0.000000.
        QTest::newRow("negative") << -1e-7 << qint64(86'400'000'000'000);
        // The largest finite double: cut to 15 digits it rounds up to 1.79769313486232e308, which
        // is out of range.
        QTest::newRow("large") << 1.7976931348623157e308 << qint64(1);
        // 30 days and 123'456'789 ns, sent as 2592000.123456789 s. Doubles of that size lie about
        // 0.47 ns apart, so rounding still finds the right nanosecond, but only if all 16 digits
        // are sent.
        QTest::newRow("a month of uptime") << 125.0 << qint64(2'592'000'123'456'789);
    }
    void numbersReadBackExactly() {
        QFETCH(double, value);
        QFETCH(qint64, monoNs);
        QByteArray list;
        LabPayloads::AppendValue(list, {QStringLiteral("pressure"), QStringLiteral("mbar"), value,
                                        QStringLiteral("2026-01-01T00:00:00.000Z"), monoNs});
        const QJsonObject entry = Parse(LabPayloads::Batch(QStringLiteral("rig"), "values", list))
                                      .value(u"values")
                                      .toArray()
                                      .at(0)
                                      .toObject();
        QCOMPARE(entry.value(u"value").toDouble(), value);
        // The record's nanoseconds, back from the seconds sent.
        QCOMPARE(qRound64(entry.value(u"monotonic").toDouble() * 1e9), monoNs);
    }

    void nonFiniteValuesAreNull() {
        QByteArray list;
        LabPayloads::AppendValue(list, {QStringLiteral("flow"), QStringLiteral("ul/min"),
                                        std::numeric_limits<double>::quiet_NaN(), QString(), 1});
        // A second append to the same list must parse as a second entry, so the separator comes
        // from the writer, not from the caller.
        LabPayloads::AppendValue(list, {QStringLiteral("flow"), QStringLiteral("ul/min"),
                                        std::numeric_limits<double>::infinity(), QString(), 2});
        const QJsonArray values = Parse(LabPayloads::Batch(QStringLiteral("rig"), "values", list))
                                      .value(u"values")
                                      .toArray();
        QCOMPARE(values.size(), 2);
        // isNull holds only for a written null; a missing key reads as undefined and fails.
        QVERIFY(values.at(0).toObject().value(u"value").isNull());
        QVERIFY(values.at(1).toObject().value(u"value").isNull());
    }

    // Offline() is put in brackets below because QJsonDocument takes only an object or an array at
    // the top level, not a bare string.
    void birthAndWill() {
        const QJsonObject birth = Parse(LabPayloads::Birth(
            QStringLiteral("2.1.0"), {QStringLiteral("left rig"), QStringLiteral("b\"2")},
            QStringLiteral("2026-01-01T00:00:00.000Z"), true));
        QCOMPARE(birth.value(u"status").toString(), QStringLiteral("online"));
        QCOMPARE(birth.value(u"boards").toArray(),
                 (QJsonArray{QStringLiteral("left rig"), QStringLiteral("b\"2")}));
        // toBool gives false for a missing key or a string such as "true", so this needs a real
        // JSON boolean.
        QCOMPARE(birth.value(u"remoteControl").toBool(), true);
        // The will is a JSON text too: a string where the birth is an object.
        QCOMPARE(QJsonDocument::fromJson("[" + LabPayloads::Offline() + "]").array().at(0),
                 QJsonValue(QStringLiteral("offline")));
    }
};

QTEST_GUILESS_MAIN(TestLabPayloads)
#include "tst_lab_payloads.moc"
