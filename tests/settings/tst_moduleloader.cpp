// One loader for every module: found in the first folder that has it, loaded
// once, its entry point resolved, and a message that says what to do when not.
#include <QtTest>

#include "settings/ModuleLoader.h"

namespace {
using Answer = int (*)();
// Has to match the fixture's exported name letter for letter; extern "C" there keeps the name
// unmangled. Answer has to match its signature, because the compiler cannot check a pointer looked
// up by name.
constexpr char kEntry[] = "pv_fixture_answer";
}  // namespace

class TestModuleLoader : public QObject {
    Q_OBJECT

private slots:
    void missingModuleSaysWhatToDo() {
        QTemporaryDir empty;
        QVERIFY(empty.isValid());
        const ModuleLoader loader(QStringLiteral("pulsaverde-nothing"), QStringLiteral("The part"));
        QString error;
        // Two folders are tried and neither has the module, so the message carries two line
        // breaks.
        QVERIFY(!loader.Resolve({empty.path(), empty.path() + "/deeper"}, kEntry, &error));
        QVERIFY2(error.startsWith("The part could not be loaded. Reinstall the program"),
                 qPrintable(error));
        // One reason a folder.
        QCOMPARE(error.count(u'\n'), 2);
        QVERIFY(loader.LoadedFrom({empty.path()}).isEmpty());
        // With no folder to search, the call still fails with the advice to reinstall.
        QVERIFY(!loader.Resolve({}, kEntry, &error));
        QVERIFY2(error.contains("Reinstall"), qPrintable(error));
    }

    void firstFolderThatHasItWins() {
        QTemporaryDir empty;
        // The empty folder comes first, so the loader has to go on after a miss.
        const QStringList folders{empty.path(), QStringLiteral(PV_FIXTURE_DIR)};
        const ModuleLoader loader(QStringLiteral("pv_module_fixture"),
                                  QStringLiteral("The fixture"));
        QString error;
        auto answer = loader.Find<Answer>(folders, kEntry, &error);
        QVERIFY2(answer, qPrintable(error));
        QCOMPARE(answer(), 42);
        QVERIFY(loader.LoadedFrom(folders).startsWith(QStringLiteral(PV_FIXTURE_DIR)));
    }

    void loadedOnceAndKept() {
        const QStringList folders{QStringLiteral(PV_FIXTURE_DIR)};
        QString error;
        // This loader is a temporary, gone at the end of the statement, yet its function is called
        // further down: the module must stay loaded without its loader. The equal addresses show
        // that one loaded copy serves both, although the display names A and B differ.
        auto first = ModuleLoader(QStringLiteral("pv_module_fixture"), QStringLiteral("A"))
                         .Find<Answer>(folders, kEntry, &error);
        // Another loader of the same module reuses the one already loaded.
        auto second = ModuleLoader(QStringLiteral("pv_module_fixture"), QStringLiteral("B"))
                          .Find<Answer>(folders, kEntry, &error);
        QVERIFY(first);
        QVERIFY(second == first);
        QCOMPARE(second(), 42);
    }

    void missingEntryPointIsAFailure() {
        const ModuleLoader loader(QStringLiteral("pv_module_fixture"),
                                  QStringLiteral("The fixture"));
        QString error;
        // The module itself is found here; only the entry is missing. The message opens as for a
        // missing module, so the entry's name in it tells the two cases apart.
        QVERIFY(!loader.Resolve({QStringLiteral(PV_FIXTURE_DIR)}, "pv_no_such_entry", &error));
        QVERIFY2(error.contains("pv_no_such_entry"), qPrintable(error));
        QVERIFY2(error.startsWith("The fixture could not be loaded"), qPrintable(error));
    }

    void defaultFoldersBesideTheProgramFirst() {
        // The order decides which copy is used, as the first folder holding the module wins.
        const QStringList folders = ModuleLoader::DefaultFolders();
        QCOMPARE(folders.size(), 2);
        QCOMPARE(folders.first(), QCoreApplication::applicationDirPath());
        QVERIFY2(folders.last().endsWith(QStringLiteral("/pulsaverde")),
                 qPrintable(folders.last()));
    }
};

// Creates a QCoreApplication without a GUI, which applicationDirPath() needs.
QTEST_GUILESS_MAIN(TestModuleLoader)
#include "tst_moduleloader.moc"
