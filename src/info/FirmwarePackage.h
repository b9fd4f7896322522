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
    QStringList missing;  // names or patterns not found, in the order checked
    bool IsComplete() const { return missing.isEmpty(); }
};

// Checks every file of the package, also after one is found missing. The base
// comes from the first "*.ino.bin" in name order; the partition table must
// belong to that image (base + ".ino.partitions.bin").
FirmwarePackage CheckFirmwarePackage(const QString& folder);

// The tool's arguments for flashing the package through the given port device.
QStringList FlashArguments(const QString& portDevice, const QString& base);
