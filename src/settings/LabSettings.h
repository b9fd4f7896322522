#pragma once

#include <QString>

// How the program joins the lab network when the user turned it on: the
// broker and the node's credentials as the user gave them. The password
// itself is never kept here, only the file that holds it.
struct LabSettings {
    bool enabled = false;  // join at start (off unless the user turned it on)
    QString broker;        // mqtts://host:8883
    QString node;          // empty: the host name
    QString caFile;
    QString certFile;
    QString keyFile;
    QString user;
    QString passwordFile;
    QString operators;  // NAME,NAME
    int keepAliveSeconds = 30;
};

// A failed read gives the defaults (off).
LabSettings LoadLabSettings();
void SaveLabSettings(const LabSettings& settings);
