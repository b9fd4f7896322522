/*
 * Looks for the files a flash needs in one folder and builds the flashing tool's argument list
 * from the names it found. CheckFirmwarePackage picks the application image first, because the
 * partition table's name is derived from it, then collects what is missing. FlashArguments expects
 * a package whose missing list is empty, since it passes the names on without checking them.
 */
#include "core/FirmwarePackage.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kBootloader = QStringLiteral("bootloader_qio_80m.bin");
const QString kBootSelector = QStringLiteral("boot_app0.bin");
const QString kImageSuffix = QStringLiteral(".ino.bin");
const QString kPartitionsSuffix = QStringLiteral(".ino.partitions.bin");

// A folder that bears the wanted name does not count: it is reported as missing.
bool IsFileIn(const QDir& dir, const QString& name) {
    return QFileInfo(dir.filePath(name)).isFile();
}

// A name that starts with '-' would be read by the tool as an option.
QString AsFileArgument(const QString& name) {
    return name.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + name : name;
}

}  // namespace

QString FlashToolName() {
#ifdef Q_OS_WIN
    return QStringLiteral("esptool.exe");
#else
    return QStringLiteral("esptool");
#endif
}

FirmwarePackage CheckFirmwarePackage(const QString& folder) {
    FirmwarePackage package;
    package.folder = folder;
    const QDir dir(folder);

    // Name filters ignore case here (no QDir::CaseSensitive); the names come
    // back as the folder spells them.
    const QStringList images =
        dir.entryList({QStringLiteral("*") + kImageSuffix}, QDir::Files, QDir::Name);
    if (!images.isEmpty()) {
        package.image = images.first();
        package.base = package.image.chopped(kImageSuffix.size());
        // For an image "pump.INO.BIN" the last 8 characters are cut, the base is "pump" and the
        // table wanted is "pump.ino.partitions.bin".
        const QString wanted = package.base + kPartitionsSuffix;
        const QStringList tables =
            dir.entryList({QStringLiteral("*") + kPartitionsSuffix}, QDir::Files, QDir::Name);
        // The exact spelling first, then the suffix in another case.
        if (tables.contains(wanted)) {
            package.partitions = wanted;
        } else {
            for (const QString& table : tables) {
                // The prefix test heeds case and the full comparison does not, so only the suffix
                // may differ in case: "pump.INO.partitions.bin" fits the base "pump",
                // "Pump.ino.partitions.bin" does not.
                if (table.startsWith(package.base) &&
                    table.compare(wanted, Qt::CaseInsensitive) == 0) {
                    package.partitions = table;
                    break;
                }
            }
        }
    }

    if (!IsFileIn(dir, FlashToolName()))
        package.missing << FlashToolName();
    if (!IsFileIn(dir, kBootloader))
        package.missing << kBootloader;
    if (!IsFileIn(dir, kBootSelector))
        package.missing << kBootSelector;
    // Without an image there is no base to build a name from, so the bare pattern is listed.
    if (package.partitions.isEmpty())
        package.missing << (package.base.isEmpty() ? QStringLiteral("*") : package.base) +
                               kPartitionsSuffix;
    if (images.isEmpty())
        package.missing << QStringLiteral("*") + kImageSuffix;
    return package;
}

// write_flash reads pairs of flash offset and file, so each name must stay directly behind its
// offset.
QStringList FlashArguments(const QString& portDevice, const FirmwarePackage& package) {
    // Images by bare name: the tool runs in the package folder.
    return {QStringLiteral("--chip"),       QStringLiteral("esp32"),
            QStringLiteral("--port"),       portDevice,
            QStringLiteral("--baud"),       QStringLiteral("921600"),
            QStringLiteral("--before"),     QStringLiteral("default_reset"),
            QStringLiteral("--after"),      QStringLiteral("hard_reset"),
            QStringLiteral("write_flash"),  QStringLiteral("-z"),
            QStringLiteral("--flash_mode"), QStringLiteral("dio"),
            QStringLiteral("--flash_freq"), QStringLiteral("80m"),
            QStringLiteral("--flash_size"), QStringLiteral("detect"),
            QStringLiteral("0xe000"),       kBootSelector,
            QStringLiteral("0x1000"),       kBootloader,
            QStringLiteral("0x10000"),      AsFileArgument(package.image),
            QStringLiteral("0x8000"),       AsFileArgument(package.partitions)};
}
