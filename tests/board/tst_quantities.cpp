// The quantity table: complete, unambiguous, and in agreement with the reply
// parser and with the simulated board, which was written apart from it.
#include <QSet>
#include <QtTest>

#include "SimBoard.h"
#include "board/Quantities.h"
#include "link/DeviceLink.h"
#include "link/LinkAwait.h"

// Lets SensorKind be stored in a QVariant, which a column of a test table needs. It must stand at
// file scope, ahead of the addColumn<SensorKind> calls.
Q_DECLARE_METATYPE(SensorKind)

class TestQuantities : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the other slots. The runtime directory is redirected here, before any board
    // or link exists, so that what they look up under XDG_RUNTIME_DIR is kept apart from the
    // user's session.
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        QLoggingCategory::setFilterRules("pulsaverde.serial.debug=false");
    }

    // The table is indexed by the enum's number, so row k must hold kind k; a kind inserted in
    // only one of the two shifts the rest. Comparing addresses shows that QuantityOf hands out the
    // row itself and not a copy. Row 0 is None, which is no quantity.
    void everyKindHasItsRow() {
        for (int k = 0; k < kSensorKindCount; ++k) {
            const auto kind = static_cast<SensorKind>(k);
            QCOMPARE(static_cast<int>(kQuantities[k].kind), k);
            QCOMPARE(&QuantityOf(kind), &kQuantities[k]);
            QCOMPARE(IsQuantity(kind), k != 0);
        }
        // A code from outside (a file, a combo box gone wrong) reads as NONE.
        for (int code : {-1, kSensorKindCount, 1000}) {
            // The codes lie just below the table, just past its end and far away. Used as an index
            // unchecked, each would read outside the array.
            const auto kind = static_cast<SensorKind>(code);
            QVERIFY(!IsQuantity(kind));
            QCOMPARE(QuantityOf(kind).kind, SensorKind::None);
            QCOMPARE(QuantityValue(DeviceState{}, kind), 0.0);
            QVERIFY(QuantityKey(kind).isEmpty());
        }
    }

    // Duplicates collapse in a set, so a set is as large as the number of rows only if all names
    // differ. Prefixes and commands are gathered without the None row, hence the smaller counts at
    // the end.
    void namesAreUniqueAndComplete() {
        QSet<QString> keys, labels, logLabels, prefixes, commands;
        for (const Quantity& q : kQuantities) {
            keys << QString::fromLatin1(q.key);
            labels << QString::fromLatin1(q.label);
            logLabels << QString::fromLatin1(q.logLabel);
            QVERIFY(QByteArray(q.logLabel).endsWith('\t'));
            // With its last tab cut off, the label may hold no other. One label thus stands for
            // exactly one column of a tab-separated heading.
            QVERIFY(!QByteArray(q.logLabel).chopped(1).contains('\t'));
            if (q.kind == SensorKind::None) {
                QVERIFY(q.field == nullptr && q.streamOn == nullptr && q.streamOff == nullptr);
                QVERIFY(q.replyPrefix.empty());
                continue;
            }
            QVERIFY(q.field != nullptr);
            QVERIFY(q.wireScale > 0);
            QVERIFY(q.decimals >= 0);
            QVERIFY(!q.replyPrefix.empty());
            // Built from pointer and length, since the prefix is a view and need not end in a zero
            // byte.
            prefixes << QString::fromLatin1(q.replyPrefix.data(), qsizetype(q.replyPrefix.size()));
            commands << QString::fromLatin1(q.streamOn) << QString::fromLatin1(q.streamOff);
            // Only a switch the board answers can be refused with a message.
            QCOMPARE(*q.notResponding != '\0', q.acknowledged);
        }
        QCOMPARE(keys.size(), kSensorKindCount);
        QCOMPARE(labels.size(), kSensorKindCount);
        QCOMPARE(logLabels.size(), kSensorKindCount);
        QCOMPARE(prefixes.size(), kSensorKindCount - 1);
        // On and off commands share one set, so this also catches an "off" equal to some "on".
        QCOMPARE(commands.size(), 2 * (kSensorKindCount - 1));
    }

    void keyRoundTrip() {
        for (int k = 1; k < kSensorKindCount; ++k) {
            const auto kind = static_cast<SensorKind>(k);
            QCOMPARE(QuantityFromKey(QuantityKey(kind)), kind);
        }
        // Names from elsewhere are no keys: the label, another case, "none", nothing.
        for (const char* other : {"Gas Flow", "gasflow", "FLOW", "none", "", " flow", "flow "})
            QCOMPARE(QuantityFromKey(QString::fromLatin1(other)), SensorKind::None);
    }

    // A line of the table's reply prefix sets that quantity's number and
    // counts it, and no other; shown, it is scaled as the table says.
    void replyPrefixThroughParser_data() {
        QTest::addColumn<SensorKind>("kind");
        QTest::addColumn<double>("shown");
        // The line carries 2048 for every kind, so the number here shows the scale: 2048000 is a
        // factor of 1000, 2048 a factor of 1, and 2.5 for the analog inputs is 2048 * 5 / 4096.
        QTest::newRow("flow") << SensorKind::LiquidFlow << 2048000.0;
        QTest::newRow("pressure") << SensorKind::Pressure << 2048000.0;
        QTest::newRow("conductivity") << SensorKind::ThermConduct << 2048.0;
        QTest::newRow("analog1") << SensorKind::Analog1 << 2.5;
        QTest::newRow("analog2") << SensorKind::Analog2 << 2.5;
        QTest::newRow("analog3") << SensorKind::Analog3 << 2.5;
        QTest::newRow("gasFlow") << SensorKind::GasFlow << 2048.0;
    }
    void replyPrefixThroughParser() {
        QFETCH(SensorKind, kind);
        QFETCH(double, shown);
        const Quantity& q = QuantityOf(kind);
        DeviceState state;
        // The line end is needed: without it the parser would keep the text in its buffer and set
        // nothing.
        const std::string line = std::string(q.replyPrefix) + "2048\r\n";
        ParseReceived(line, state);
        QCOMPARE(state.*q.field, 2048.0);
        QCOMPARE(QuantityValue(state, kind), shown);
        for (int k = 1; k < kSensorKindCount; ++k) {
            QCOMPARE(state.valueCount[k], k == static_cast<int>(kind) ? 1u : 0u);
            if (k != static_cast<int>(kind))
                QCOMPARE(QuantityValue(state, static_cast<SensorKind>(k)), 0.0);
        }
    }

    // The table's switch-on reaches the simulated board, whose value lines come
    // back through the parser as that quantity and no other; the switch-off
    // stops them.
    void streamRoundTripThroughBoard_data() {
        QTest::addColumn<SensorKind>("kind");
        for (int k = 1; k < kSensorKindCount; ++k)
            QTest::newRow(kQuantities[k].key) << static_cast<SensorKind>(k);
    }
    void streamRoundTripThroughBoard() {
        QFETCH(SensorKind, kind);
        const Quantity& q = QuantityOf(kind);
        SimOptions options;
        // The kind's number in the name gives each row a port of its own.
        options.portName = QStringLiteral("SIMQ%1").arg(static_cast<int>(kind));
        options.streamPeriodMs = 10;
        options.unpaced = true;
        CSimBoard sim(options);
        QVERIFY(sim.Start());
        CDeviceLink link;
        link.portName = options.portName;
        QVERIFY(Await(link.Connect()));
        // Drops what connecting sent, so that the waits below can be met only by commands sent
        // after this point.
        sim.ClearReceived();

        // The status is checked only for a switch the board acknowledges; for the others, the
        // proof is the command's arrival and the values that follow.
        const ReplyStatus status = Await(link.StreamOn(kind));
        if (q.acknowledged)
            QCOMPARE(status, ReplyStatus::Ok);
        QVERIFY(sim.WaitForReceived(QString::fromLatin1(q.streamOn), 5000));
        QVERIFY(sim.IsStreamOn(static_cast<int>(kind)));
        const int k = static_cast<int>(kind);
        // The comma operator polls on each try before looking at the count, as the test has to
        // fetch the replies itself. The extra parentheses keep the macro from taking the comma as
        // the end of its argument. Two values show a stream and not a single reply.
        QTRY_VERIFY_WITH_TIMEOUT((link.PollReplies(), link.valueCount[k] >= 2), 5000);
        for (int other = 1; other < kSensorKindCount; ++other) {
            if (other != k)
                QCOMPARE(link.valueCount[other], 0u);
        }

        link.StreamOff(kind);
        QVERIFY(sim.WaitForReceived(QString::fromLatin1(q.streamOff), 5000));
        QTRY_VERIFY_WITH_TIMEOUT(!sim.IsStreamOn(k), 5000);
        QVERIFY(!link.IsStreamOn(kind));
        // The link is closed while the board still runs. If a check fails earlier, the slot
        // returns at once and the destructors do the work in the same order, link before board.
        Await(link.Disconnect());
        sim.Stop();
    }

private:
    // A member, so the directory lasts through all slots and is removed with the test object.
    QTemporaryDir m_runtime;
};

QTEST_GUILESS_MAIN(TestQuantities)
#include "tst_quantities.moc"
