/*
 * Ties the interface together over one rack: the host builds the view of the boards first and the
 * server on it, and because members are destroyed in reverse order, the server goes before the
 * view it refers to.
 */
#include "api/ApiHost.h"

#include <QDir>
#include <QStandardPaths>

#include "core/BoardRack.h"

namespace {

QString DataFolder(const char* name) {
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    return data.filePath(QString::fromLatin1(name));
}

}  // namespace

ApiHost::ApiHost(BoardRack& rack, QObject* parent)
    : QObject(parent),
      m_boards(rack, DataFolder("logs"), DataFolder("protocols")),
      m_server(m_boards) {}

ApiHost::~ApiHost() {
    m_server.Stop();
}

bool ApiHost::Start(quint16 port, QString* error) {
    return m_server.Start(port, error);
}

// The module's entry, which ApiSwitch resolves by name.
extern "C" Q_DECL_EXPORT IApiService* pv_create_api_service(BoardRack& rack) {
    return new ApiHost(rack);
}
