#pragma once

#include <QString>
#include <QStringList>

// A firmware update package: one folder with the flashing tool, the boot
// images and the application built for the ESP32.

// The flashing tool's file name in the package on this platform.
QString FlashToolName();

struct FirmwarePackage {
    QString folder;
    QString base;         // application image name without ".ino.bin"; empty when none
    QString image;        // the application image's name as the folder lists it
    QString partitions;   // the partition table's name as the folder lists it
    QStringList missing;  // names or patterns not found, in the order checked
    bool IsComplete() const { return missing.isEmpty(); }
};

// Checks every file of the package, also after one is found missing. The image
// is the first "*.ino.bin" in name order, its suffix in any case; the
// partition table must belong to that image (base + ".ino.partitions.bin",
// the suffix in any case). Both keep their names as listed, so that the tool
// is told the files that were checked.
FirmwarePackage CheckFirmwarePackage(const QString& folder);

// The tool's arguments for flashing a complete package through the given port
// device.
QStringList FlashArguments(const QString& portDevice, const FirmwarePackage& package);
