#pragma once

#include <QJsonObject>
#include <QString>

// The nodes' methods the hub calls for an operator, as the nodes name them.
namespace NodeMethods {

inline constexpr char kAllOff[] = "allOff";
inline constexpr char kAcknowledgeAlarm[] = "acknowledgeAlarm";

inline QJsonObject AcknowledgeParams(const QString& alarm) {
    return {{QStringLiteral("alarm"), alarm}};
}

}  // namespace NodeMethods
