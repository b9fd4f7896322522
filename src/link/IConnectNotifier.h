#pragma once

#include <QString>

// Where the link tells the user that Connect failed. The GUI implements it with
// a message box; tests record the texts. The link itself shows nothing.
class IConnectNotifier {
public:
    virtual ~IConnectNotifier() = default;
    virtual void ShowConnectError(const QString& text) = 0;
};
