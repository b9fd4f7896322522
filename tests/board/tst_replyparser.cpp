/*
 * Feeds reply text to the parser and checks what it leaves in DeviceState. Single lines go to
 * ParseLine without their ending, while Feed hands raw chunks to ParseReceived, which cuts them at
 * CR LF and keeps an unfinished rest in rxBuffer for the next call. Chunks of one stream must
 * therefore go to the same state, in order. Slots for values, firmware date, driver flags and
 * status each start from a state of their own, some preset so that a stored 0 can be told from an
 * untouched field. Nothing here needs an event loop or a board.
 */
#include <QtTest>

#include "board/ReplyParser.h"

using Chunks = QList<QByteArray>;
Q_DECLARE_METATYPE(ReplyStatus)

namespace {

// Passes the length along, so the bytes needn't end in a zero. The view is good only during the
// call; what has to wait for more text stays in the state.
void Feed(DeviceState& state, const QByteArray& bytes) {
    ParseReceived(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                  state);
}

// Returns a reference, so the same lookup serves to preset a field and to read it back. A name not
// listed above the last line gives analog3, so names should come from kFields.
double& Field(DeviceState& s, const QString& name) {
    if (name == "p")
        return s.pressure;
    if (name == "V")
        return s.flow;
    if (name == "G")
        return s.gasFlow;
    if (name == "TC")
        return s.thermalConductivity;
    if (name == "A1")
        return s.analog1;
    if (name == "A2")
        return s.analog2;
    return s.analog3;
}

// Drives both the preset and the check of untouched fields. A new value needs an entry here as
// well as a branch in Field.
const QStringList kFields = {"p", "V", "G", "TC", "A1", "A2", "A3"};

// A state whose values are all 7, so that a stored 0 shows.
DeviceState Preset() {
    DeviceState s;
    for (const QString& f : kFields) {
        Field(s, f) = 7;
    }
    return s;
}

}  // namespace

class TestReplyParser : public QObject {
    Q_OBJECT
private slots:
    // One line, the field it should set and the value; every other field keeps 7.
    void values_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QList<double>>("values");
        QTest::newRow("pressure") << QByteArray("p=0.125") << QStringList{"p"}
                                  << QList<double>{0.125};
        QTest::newRow("thermal") << QByteArray("TC=35.5") << QStringList{"TC"}
                                 << QList<double>{35.5};
        // A token without a number still stores 0 and doesn't keep the old value. Here the preset
        // of 7 matters: with fields starting at 0, the two cases would look alike.
        QTest::newRow("no number stores 0")
            << QByteArray("p=abc") << QStringList{"p"} << QList<double>{0};
        QTest::newRow("empty after token")
            << QByteArray("G=") << QStringList{"G"} << QList<double>{0};
        QTest::newRow("two analog values") << QByteArray("A1=2048 A2=1024")
                                           << QStringList{"A1", "A2"} << QList<double>{2048, 1024};
        // Blanks and tabs before the number are skipped, the plus sign is taken, and 1.5e2 gives
        // 150. Reading stops at the blank before the unit.
        QTest::newRow("blanks, plus sign, exponent")
            << QByteArray("V= \t+1.5e2 ml") << QStringList{"V"} << QList<double>{150};
        QTest::newRow("negative, stops at text")
            << QByteArray("G=-0.25sccm") << QStringList{"G"} << QList<double>{-0.25};
        QTest::newRow("leading point")
            << QByteArray("p=.5") << QStringList{"p"} << QList<double>{0.5};
        // Reading stops at the comma, so the result is 1 and not 1.5.
        QTest::newRow("comma is no decimal separator")
            << QByteArray("p=1,5") << QStringList{"p"} << QList<double>{1};
        // An exponent without digits is dropped and the 2 before it counts. In the next row no
        // number can be read after the first sign, so 0 is stored.
        QTest::newRow("dangling exponent")
            << QByteArray("p=2e") << QStringList{"p"} << QList<double>{2};
        QTest::newRow("two signs are no number")
            << QByteArray("p=+-3") << QStringList{"p"} << QList<double>{0};
        // The token is looked for anywhere in the line and not only at its start. The flood test
        // below relies on this as well.
        QTest::newRow("token inside text")
            << QByteArray("xxp=3") << QStringList{"p"} << QList<double>{3};
        QTest::newRow("first occurrence counts")
            << QByteArray("p=1 p=2") << QStringList{"p"} << QList<double>{1};
        // The last value is 8 and not 7, because a stored 7 would look the same as an untouched
        // field.
        QTest::newRow("everything on one line")
            << QByteArray("p=1 V=2 G=3 TC=4 A1=5 A2=6 A3=8")
            << QStringList{"p", "V", "G", "TC", "A1", "A2", "A3"}
            << QList<double>{1, 2, 3, 4, 5, 6, 8};
        QTest::newRow("case matters")
            << QByteArray("P=5 v=5 a1=5") << QStringList{} << QList<double>{};
    }
    void values() {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, fields);
        QFETCH(QList<double>, values);
        DeviceState s = Preset();
        ParseLine(std::string_view(line.constData(), static_cast<std::size_t>(line.size())), s);
        for (const QString& f : kFields) {
            // The lists fields and values run in parallel. A field that isn't named gives -1 and
            // must still hold 7, so each row also proves that nothing else was touched.
            const qsizetype i = fields.indexOf(f);
            QCOMPARE(Field(s, f), i >= 0 ? values[i] : 7.0);
        }
        QCOMPARE(s.replyStatus, ReplyStatus::None);
    }

    // After "Pulsaverde v" two characters are skipped, and at most eight are read as a number.
    // "v1.20230317" gives 20230317; in "v120230317" the skip takes "12", leaving 0230317, which
    // reads as 230317. Of "2023031799" only the first eight characters count. A line that ends at
    // the token gives 0.
    void identification_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("date");
        QTest::newRow("full") << QByteArray("Pulsaverde v1.20230317") << 20230317;
        QTest::newRow("one char short") << QByteArray("Pulsaverde v120230317") << 230317;
        QTest::newRow("after other text") << QByteArray("Hi Pulsaverde v2.20240101 ok") << 20240101;
        QTest::newRow("only eight characters")
            << QByteArray("Pulsaverde v1.2023031799") << 20230317;
        QTest::newRow("blanks and digits") << QByteArray("Pulsaverde v1. 2023x") << 2023;
        QTest::newRow("signed") << QByteArray("Pulsaverde v1.-0000012") << -12;
        QTest::newRow("cut at the token") << QByteArray("Pulsaverde v") << 0;
        QTest::newRow("no digits") << QByteArray("Pulsaverde v1.beta") << 0;
    }
    void identification() {
        QFETCH(QByteArray, line);
        QFETCH(int, date);
        DeviceState s;
        // Preset to 99, so that the rows expecting 0 show that it was really stored.
        s.firmwareDate = 99;
        ParseLine(std::string_view(line.constData(), static_cast<std::size_t>(line.size())), s);
        QCOMPARE(s.firmwareDate, date);
    }

    // A report sets the flags of the letters it holds and clears none: after "A S" and then "T",
    // all three are set. Each report also ends the pending state, which is why it is raised again
    // before the second one.
    void driverReportOnlyAddsFlags() {
        DeviceState s;
        s.driverReportPending = true;
        ParseLine("Driver: A S", s);
        QVERIFY(!s.driverReportPending);
        QVERIFY(s.driverInstalled[kDriverAltis] && s.driverInstalled[kDriverSalva]);
        QVERIFY(!s.driverInstalled[kDriverAltis4] && !s.driverInstalled[kDriverTovan]);

        s.driverReportPending = true;
        ParseLine("Driver: T", s);
        QVERIFY(!s.driverReportPending);
        QVERIFY(s.driverInstalled[kDriverAltis] && s.driverInstalled[kDriverSalva] &&
                s.driverInstalled[kDriverTovan]);

        // Only the text after the token is the report.
        ParseLine("4 Driver:", s);
        QVERIFY(!s.driverInstalled[kDriverAltis4]);
        ParseLine("Driver:4", s);
        QVERIFY(s.driverInstalled[kDriverAltis4]);
    }

    // Rank decides and not the place in the line: OK beats FAIL, FAIL beats an ERROR text, and
    // among the errors Altis beats Salva. "OK FAIL" and "FAIL OK" therefore both give Ok.
    void status_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<ReplyStatus>("status");
        QTest::newRow("ok") << QByteArray("OK") << ReplyStatus::Ok;
        QTest::newRow("fail") << QByteArray("FAIL") << ReplyStatus::Fail;
        QTest::newRow("fail then ok") << QByteArray("FAIL OK") << ReplyStatus::Ok;
        QTest::newRow("ok then fail") << QByteArray("OK FAIL") << ReplyStatus::Ok;
        QTest::newRow("flowsensor")
            << QByteArray("ERROR: Flowsensor missing") << ReplyStatus::FlowsensorMissing;
        QTest::newRow("salva") << QByteArray("ERROR: kv-Salva missing")
                               << ReplyStatus::SalvaMissing;
        QTest::newRow("tovan") << QByteArray("ERROR: kv-Tovan missing")
                               << ReplyStatus::TovanMissing;
        QTest::newRow("altis wins over salva")
            << QByteArray("ERROR: kv-Salva missing ERROR: kv-Altis missing")
            << ReplyStatus::AltisMissing;
        QTest::newRow("fail wins over an error")
            << QByteArray("ERROR: kv-Tovan missing, FAIL") << ReplyStatus::Fail;
        QTest::newRow("case matters")
            << QByteArray("ok error: kv-Salva missing") << ReplyStatus::None;
        // The words are searched as plain text without word limits, so the OK in the middle of
        // BOOKED counts.
        QTest::newRow("inside a word") << QByteArray("BOOKED") << ReplyStatus::Ok;
    }
    void status() {
        QFETCH(QByteArray, line);
        QFETCH(ReplyStatus, status);
        DeviceState s;
        ParseLine(std::string_view(line.constData(), static_cast<std::size_t>(line.size())), s);
        QCOMPARE(s.replyStatus, status);
        // A later line without a status word leaves it alone.
        ParseLine("p=1", s);
        QCOMPARE(s.replyStatus, status);
    }

    // Chunks as they arrive from successive polls.
    void framing_data() {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<double>("pressure");
        QTest::addColumn<double>("flow");
        QTest::addColumn<QByteArray>("rest");
        QTest::newRow("two lines, one chunk")
            << Chunks{"p=0.125\r\nV=1.5\r\n"} << 0.125 << 1.5 << QByteArray();
        QTest::newRow("incomplete line waits")
            << Chunks{"p=12"} << 0.0 << 0.0 << QByteArray("p=12");
        // Had the first chunk been parsed on arrival, pressure would be 12. It waits for its line
        // end, and the joined text gives 123.
        QTest::newRow("line completed later")
            << Chunks{"p=12", "3\r\nV=2"} << 123.0 << 0.0 << QByteArray("V=2");
        // The CR ends one chunk and the LF starts the next, so the pair must be looked for in the
        // joined buffer and not in each chunk.
        QTest::newRow("pair split across polls")
            << Chunks{"p=1\r", "\n"} << 1.0 << 0.0 << QByteArray();
        // All of this is one line, as only its end has the full pair. Its first "p=" counts, which
        // leaves pressure at 1, and V is found in the same line.
        QTest::newRow("lone CR ends no line")
            << Chunks{"p=1\rV=2\r", "p=2\r\n"} << 1.0 << 2.0 << QByteArray();
        // If a lone LF ended a line, the second "p=" would be read as a line of its own and
        // pressure would be 2.
        QTest::newRow("lone LF ends no line")
            << Chunks{"p=1\n", "p=2\r\n"} << 1.0 << 0.0 << QByteArray();
        QTest::newRow("LF CR is no pair")
            << Chunks{"p=3\n\r"} << 0.0 << 0.0 << QByteArray("p=3\n\r");
        QTest::newRow("empty lines") << Chunks{"\r\n\r\n", "V=4\r\n"} << 0.0 << 4.0 << QByteArray();
    }
    void framing() {
        QFETCH(Chunks, chunks);
        QFETCH(double, pressure);
        QFETCH(double, flow);
        QFETCH(QByteArray, rest);
        DeviceState s;
        // One state takes all chunks of the row, since its rxBuffer carries the unfinished text
        // from one call to the next.
        for (const QByteArray& chunk : chunks) {
            Feed(s, chunk);
        }
        QCOMPARE(s.pressure, pressure);
        QCOMPARE(s.flow, flow);
        QCOMPARE(QByteArray::fromStdString(s.rxBuffer), rest);
    }

    // Sends 100000 bytes without a line end. The buffer must stay within kMaxRxBuffer after each
    // call and not only at the end, and it makes room by dropping the oldest bytes.
    void floodKeepsTheNewestBytes() {
        DeviceState s;
        for (int i = 0; i < 100; ++i) {
            Feed(s, QByteArray(1000, 'x'));
            QVERIFY(s.rxBuffer.size() <= kMaxRxBuffer);
        }
        Feed(s, "p=4");
        // The buffer was full, so the three new bytes push out three old ones: the size stays the
        // same and the text now ends in "xxp=4".
        QCOMPARE(s.rxBuffer.size(), kMaxRxBuffer);
        QVERIFY(QByteArray::fromStdString(s.rxBuffer).endsWith("xxp=4"));
        // The cut line still ends at the next pair; the parser goes on after it.
        Feed(s, "\r\nV=5\r\n");
        // The shortened line is still parsed, and the token is found behind all the x characters.
        QCOMPARE(s.pressure, 4.0);
        QCOMPARE(s.flow, 5.0);
        QVERIFY(s.rxBuffer.empty());
    }
};

QTEST_APPLESS_MAIN(TestReplyParser)
#include "tst_replyparser.moc"
