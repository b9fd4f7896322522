#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "lab/LabService.h"
#include "settings/LabSettings.h"

class BoardRack;

// What a command line asks of the lab network: --lab-broker joins for this
// run, with the other --lab-* options of the command line only (the saved
// ones are for a start without it).
struct LabArguments {
    bool asked = false;
    LabSettings settings;
    QString error;  // a malformed number; then the node does not join

    static LabArguments Parse(const QStringList& arguments);
};

// Joins the lab network and leaves it. The module (and the MQTT client
// library with it) is loaded the first time the node joins, so a program that
// never joins never loads them; it stays loaded after.
class LabSwitch {
public:
    // rack must outlive the switch.
    explicit LabSwitch(BoardRack& rack);
    ~LabSwitch();

    // Checks the settings (LabConfig), loads the module and starts joining;
    // false with what to do in error.
    bool TurnOn(const LabSettings& settings, QString* error);
    void TurnOff();  // says "offline" first, if the broker is there
    bool IsOn() const { return m_service != nullptr; }
    ILabService* Service() const { return m_service.get(); }

    // Null on failure; error says what to do.
    static ILabService* Load(BoardRack& rack, const QStringList& folders, QString* error);

private:
    BoardRack& m_rack;
    std::unique_ptr<ILabService> m_service;
};
