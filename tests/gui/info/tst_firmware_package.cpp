// The package check, the tool's argument list and the reading of its output.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include "core/FirmwarePackage.h"
#include "gui/info/FlashTool.h"

// Checks three steps of a firmware update without a board: whether a folder holds a complete
// package, which arguments the flashing tool gets, and how its failures and output are read. Qt
// Test calls each private slot, running a check once per row that its _data slot adds. The package
// check passes its result on to the argument list, so one test runs both on real files in a
// temporary folder. The start-failure test runs the real process runner; the output tests work on
// text alone. The tests share no state.
class FirmwarePackageTest : public QObject {
    Q_OBJECT

private slots:
    void checksEveryFile_data();
    void checksEveryFile();
    void argumentsNameTheImagesOfTheBase();
    void startFailureCarriesTheSystemsCode_data();
    void startFailureCarriesTheSystemsCode();
    void outputEndsLinesAtCrAndLf();
    void progressPercent_data();
    void progressPercent();
};

// Each row gives the files to create, the base name the check must find and the missing names it
// must report. The order of the missing names counts too, since the lists are compared whole.
void FirmwarePackageTest::checksEveryFile_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QStringList>("missing");

    const QString tool = FlashToolName();
    const QStringList boot = {tool, "bootloader_qio_80m.bin", "boot_app0.bin"};

    QTest::newRow("complete") << (boot + QStringList{"app.ino.bin", "app.ino.partitions.bin"})
                              << "app" << QStringList();
    // Two images are present, b listed before a, but only a has a partition table. Taking b would
    // report b.ino.partitions.bin as missing, so the row fails unless the choice goes by name.
    QTest::newRow("first image by name")
        << (boot + QStringList{"b.ino.bin", "a.ino.bin", "a.ino.partitions.bin"}) << "a"
        << QStringList();
    QTest::newRow("no boot_app0.bin")
        << QStringList{tool, "bootloader_qio_80m.bin", "app.ino.bin", "app.ino.partitions.bin"}
        << "app" << QStringList{"boot_app0.bin"};
    QTest::newRow("partition table of another image")
        << (boot + QStringList{"app.ino.bin", "other.ino.partitions.bin"}) << "app"
        << QStringList{"app.ino.partitions.bin"};
    // Without an image there is no base to build names from, so the base stays empty and both
    // files are reported as patterns, even though a table is in the folder.
    QTest::newRow("a partition table is no image")
        << (boot + QStringList{"app.ino.partitions.bin"}) << ""
        << QStringList{"*.ino.partitions.bin", "*.ino.bin"};
    // The image suffix is matched in any case; the names go to the tool as listed.
    QTest::newRow("image suffix in capitals")
        << (boot + QStringList{"App.INO.BIN", "App.ino.partitions.bin"}) << "App" << QStringList();
    QTest::newRow("both suffixes in capitals")
        << (boot + QStringList{"App.INO.BIN", "App.INO.PARTITIONS.BIN"}) << "App" << QStringList();
    QTest::newRow("table suffix in mixed case")
        << (boot + QStringList{"fw.ino.bin", "fw.Ino.Partitions.bin"}) << "fw" << QStringList();
    // Only the suffix may differ in case. The base must match exactly, so APP does not serve App,
    // and the missing name is reported in the image's spelling.
    QTest::newRow("table of another spelling of the base")
        << (boot + QStringList{"App.ino.bin", "APP.ino.partitions.bin"}) << "App"
        << QStringList{"App.ino.partitions.bin"};
    QTest::newRow("empty folder") << QStringList() << ""
                                  << QStringList{tool, "bootloader_qio_80m.bin", "boot_app0.bin",
                                                 "*.ino.partitions.bin", "*.ino.bin"};
}

void FirmwarePackageTest::checksEveryFile() {
    QFETCH(QStringList, files);
    QFETCH(QString, base);
    QFETCH(QStringList, missing);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Opening for writing creates the file, and the destructor closes it at the end of each pass.
    // The files stay empty: the check has to accept them by name alone.
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A folder named like the tool is not the tool.
    if (!files.contains(FlashToolName()))
        QVERIFY(QDir(dir.path()).mkdir(FlashToolName()));

    const FirmwarePackage package = CheckFirmwarePackage(dir.path());
    QCOMPARE(package.base, base);
    QCOMPARE(package.missing, missing);
    QCOMPARE(package.IsComplete(), missing.isEmpty());
    // Rows with missing files end here, because the argument list needs the image and table names
    // of a complete package.
    if (!package.IsComplete())
        return;
    // The check and the tool agree: every file the tool is told is one the
    // folder lists, spelled as listed.
    const QStringList listed = QDir(dir.path()).entryList(QDir::Files);
    const QStringList arguments = FlashArguments(QStringLiteral("/dev/ttyUSB0"), package);
    // File names sit at the odd places after their flash offsets: 19 is boot_app0.bin, 21 the
    // bootloader, 23 the image and 25 the partition table. A new option ahead of them shifts these
    // numbers, here and in the test below.
    for (int i : {19, 21, 23, 25}) {
        QVERIFY2(listed.contains(arguments.at(i)),
                 qPrintable(arguments.at(i) + QStringLiteral(" not in ") + listed.join(' ')));
    }
    QCOMPARE(arguments.at(23).left(base.size()), base);
}

void FirmwarePackageTest::argumentsNameTheImagesOfTheBase() {
    const QStringList expected = {"--chip",       "esp32",
                                  "--port",       "/dev/ttyUSB0",
                                  "--baud",       "921600",
                                  "--before",     "default_reset",
                                  "--after",      "hard_reset",
                                  "write_flash",  "-z",
                                  "--flash_mode", "dio",
                                  "--flash_freq", "80m",
                                  "--flash_size", "detect",
                                  "0xe000",       "boot_app0.bin",
                                  "0x1000",       "bootloader_qio_80m.bin",
                                  "0x10000",      "fw 1.ino.bin",
                                  "0x8000",       "fw 1.ino.partitions.bin"};
    // The package is filled in by hand, so no folder is needed. The blank in the base shows that a
    // name stays one argument, with no quotes added.
    FirmwarePackage package;
    package.base = QStringLiteral("fw 1");
    package.image = QStringLiteral("fw 1.ino.bin");
    package.partitions = QStringLiteral("fw 1.ino.partitions.bin");
    QCOMPARE(FlashArguments(QStringLiteral("/dev/ttyUSB0"), package), expected);

    // An image name that looks like an option stays a file name for the tool.
    package.base = QStringLiteral("-x");
    package.image = QStringLiteral("-x.ino.bin");
    package.partitions = QStringLiteral("-x.ino.partitions.bin");
    const QStringList dashed = FlashArguments(QStringLiteral("/dev/ttyUSB0"), package);
    // The leading ./ keeps the name from starting with a dash while it still points to the same
    // file in the working folder.
    QCOMPARE(dashed.at(23), QStringLiteral("./-x.ino.bin"));
    QCOMPARE(dashed.at(25), QStringLiteral("./-x.ino.partitions.bin"));
}

void FirmwarePackageTest::startFailureCarriesTheSystemsCode_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
#ifdef Q_OS_UNIX
    QTest::newRow("missing") << "missing" << ENOENT;
    // The file exists but is created without the execute permission, which gives EACCES rather
    // than ENOENT.
    QTest::newRow("no execute permission") << "plain" << EACCES;
    QTest::newRow("folder") << "folder" << EACCES;
    // Only the process runner finds this one; its text gives the code.
    QTest::newRow("not a program") << "garbage" << ENOEXEC;
#endif
}

void FirmwarePackageTest::startFailureCarriesTheSystemsCode() {
#ifndef Q_OS_UNIX
    QSKIP("error codes of this system are not checked here");
#else
    QFETCH(QString, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("tool"));
    if (kind == QStringLiteral("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tool")));
    } else if (kind != QStringLiteral("missing")) {
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content is neither a program the system can load nor a script with a #! line, so
        // with the execute permission set the start gets as far as the system's refusal, ENOEXEC.
        file.write("\x7f\x01\x02 no program\n");
        // Closing writes the content out and gives up the write handle before the start; Linux
        // refuses to execute a file still open for writing, with a different code.
        file.close();
        // Only this kind becomes executable; "plain" keeps the permissions it was created with and
        // must fail on them.
        if (kind == QStringLiteral("garbage"))
            QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }

    CProcessFlashTool tool;
    const FlashToolResult result = tool.Run(program, {}, dir.path(), nullptr);

    QVERIFY(!result.started);
    QCOMPARE(result.startError, code);
    QCOMPARE(result.errorText, QString::fromLocal8Bit(std::strerror(code)));
#endif
}

void FirmwarePackageTest::outputEndsLinesAtCrAndLf() {
    CToolOutputLines lines;
    // The CR LF pair ends one line, not two, and a lone CR ends a line as well, since progress is
    // rewritten in place. The unfinished "Wri" is held back for the next call.
    QCOMPARE(lines.Feed("Connecting...\r\nChip is ESP32\nWriting at 0x1000... (5 %)\rWri"),
             (QStringList{"Connecting...", "Chip is ESP32", "Writing at 0x1000... (5 %)"}));
    // The rest of the line arrives but no line end, so nothing is returned yet.
    QCOMPARE(lines.Feed("ting at 0x2000... (9 %)"), QStringList());
    // The CR completes the line joined from two calls. The empty line between the two CR LF pairs
    // is dropped.
    QCOMPARE(lines.Feed("\r\n\r\nHard resetting"), QStringList{"Writing at 0x2000... (9 %)"});
    // Flush hands out the last text that had no line end and clears it, so the second call returns
    // an empty string.
    QCOMPARE(lines.Flush(), QStringLiteral("Hard resetting"));
    QCOMPARE(lines.Flush(), QString());
}

void FirmwarePackageTest::progressPercent_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("percent");
    QTest::newRow("bracketed") << "Writing at 0x00010000... (42 %)" << 42;
    // The fraction is dropped, 57.3 giving 57, and the digits of the address and of the byte
    // counts are not mistaken for the percentage.
    QTest::newRow("decimal") << "Writing at 0x0001a000 [=====>    ]  57.3% 1234/5678 bytes" << 57;
    QTest::newRow("full") << "Writing at 0x000e0000... (100 %)" << 100;
    // -1 stands for a line without a usable percentage, which keeps it apart from a real 0.
    QTest::newRow("no percent") << "Chip is ESP32-D0WD-V3 (revision v3.1)" << -1;
    // 1050 is rejected as a whole: it is neither cut to 100 nor read as 50 from its last digits.
    QTest::newRow("beyond 100") << "Compressed 1050 %" << -1;
}

void FirmwarePackageTest::progressPercent() {
    QFETCH(QString, line);
    QFETCH(int, percent);
    QCOMPARE(ProgressPercent(line), percent);
}

// The Q_OBJECT class is defined in a source file, so the moc output has to be included after it;
// without that the slots could not be found and the program would not link.
QTEST_MAIN(FirmwarePackageTest)
#include "tst_firmware_package.moc"
