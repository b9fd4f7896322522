// docs/api.md against the interface itself: every method the dispatcher
// carries out (and the server's own two) is in the methods table, every
// method the tables name exists, and the methods said to take no "board"
// are those that take none.
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>

#include "api/ApiDispatcher.h"
#include "api/FakeApiRack.h"
#include "api/JsonRpc.h"
#include "settings/VirtualClock.h"

namespace {

// Answered by the server before a request reaches the dispatcher.
const QSet<QString> kServersOwn{"authenticate", "challenge"};

QStringList Lines() {
    QFile file(QStringLiteral(PV_SOURCE_DIR "/docs/api.md"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n');
}

// The rows of the first table after the heading that starts with heading,
// without its titles and the line under them.
QList<QStringList> Table(const QStringList& lines, const QString& heading) {
    QList<QStringList> rows;
    qsizetype i = 0;
    while (i < lines.size() && !lines[i].startsWith(heading))
        ++i;
    for (++i; i < lines.size() && !lines[i].startsWith(u'#'); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(u'|')) {
            if (!rows.isEmpty())
                break;  // the table has ended
            continue;
        }
        QStringList cells = line.mid(1, line.size() - 2).split(u'|');
        for (QString& cell : cells)
            cell = cell.trimmed();
        rows << cells;
    }
    return rows.mid(2);
}

QSet<QString> Quoted(const QString& text) {
    static const QRegularExpression quoted(QStringLiteral("`([A-Za-z]+)`"));
    QSet<QString> names;
    for (const QRegularExpressionMatch& m : quoted.globalMatch(text))
        names.insert(m.captured(1));
    return names;
}

QString Listed(QSet<QString> names) {
    QStringList list = names.values();
    list.sort();
    return list.join(u", ");
}

}  // namespace

class TestApiDocs : public QObject {
    Q_OBJECT

    QStringList m_lines;
    QSet<QString> m_dispatched;

private slots:
    void initTestCase() {
        m_lines = Lines();
        QVERIFY2(!m_lines.isEmpty(), PV_SOURCE_DIR "/docs/api.md");
        FakeApiRack rack;
        VirtualClock clock;
        const ApiDispatcher dispatcher(rack, clock);
        const QStringList methods = dispatcher.Methods();
        m_dispatched = QSet<QString>(methods.begin(), methods.end());
        QVERIFY(m_dispatched.contains(QStringLiteral("listBoards")));
    }

    void everyMethodIsInTheMethodsTable() {
        QSet<QString> documented;
        for (const QStringList& row : Table(m_lines, QStringLiteral("## Methods"))) {
            const QSet<QString> names = Quoted(row.first());
            QCOMPARE(names.size(), 1);
            documented += names;
        }
        const QSet<QString> all = m_dispatched + kServersOwn;
        QVERIFY2(documented == all,
                 qPrintable(QStringLiteral("not in the table: %1; no such "
                                           "method: %2")
                                .arg(Listed(all - documented), Listed(documented - all))));
        // The decoder knows the same methods as the dispatcher.
        QSet<QString> decoded;
        for (const MethodSignature& m : MethodTable())
            decoded.insert(m.name);
        QVERIFY2(decoded == all,
                 qPrintable(QStringLiteral("decoded only: %1; dispatched only: %2")
                                .arg(Listed(decoded - all), Listed(all - decoded))));
    }

    void everyMethodTheWindowTableNamesExists() {
        const QList<QStringList> rows =
            Table(m_lines, QStringLiteral("### What the window can do to a board"));
        QVERIFY(rows.size() >= 10);
        QSet<QString> named;
        for (const QStringList& row : rows) {
            QCOMPARE(row.size(), 2);
            const QSet<QString> names = Quoted(row.last());
            QVERIFY2(!names.isEmpty(), qPrintable(row.join(u" | ")));
            named += names;
        }
        QVERIFY2(named - m_dispatched == QSet<QString>(),
                 qPrintable(QStringLiteral("no such method: ") + Listed(named - m_dispatched)));
        // What the window does to a board: the rack's methods among them.
        for (const char* method : {"addBoard", "renameBoard", "removeBoard", "disconnect"})
            QVERIFY2(named.contains(QString::fromLatin1(method)), method);
    }

    void theMethodsWithoutABoardAreThoseTheDocsName() {
        const auto found = std::find_if(m_lines.begin(), m_lines.end(), [](const QString& line) {
            return line.startsWith(u"Every method but");
        });
        QVERIFY(found != m_lines.end());
        const qsizetype at = found - m_lines.begin();
        // The sentence ends with "also takes `board`".
        QString sentence;
        for (qsizetype i = at; i < m_lines.size() && !sentence.contains(u"also takes"); ++i)
            sentence += m_lines[i] + u' ';
        QSet<QString> without = Quoted(sentence.left(sentence.indexOf(u"also takes")));
        QSet<QString> expected;
        for (const MethodSignature& m : MethodTable()) {
            const bool takesBoard =
                std::any_of(m.params.begin(), m.params.end(),
                            [](const ParamRule& p) { return p.name == u"board" && !p.required; });
            QCOMPARE(takesBoard, ActsOnBoard(m.name));
            if (!takesBoard)
                expected.insert(m.name);
        }
        QCOMPARE(Listed(without), Listed(expected));
    }
};

QTEST_GUILESS_MAIN(TestApiDocs)
#include "tst_api_docs.moc"
