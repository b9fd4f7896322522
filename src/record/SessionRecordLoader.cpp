#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <cstdio>
#include <cstring>

#include "SessionRecordModule.h"

namespace {
constexpr char kModuleName[] = "pulsaverde-record";
constexpr char kFactory[] = "pv_create_session_record";
constexpr char kExport[] = "pv_run_export";
using Factory = ISessionRecord* (*)();
using ExportEntry = int (*)(const QStringList*);

// The entry point of the first folder whose module loads; error lists why each failed.
QFunctionPointer Resolve(const QStringList& folders, const char* symbol, QString* error) {
    QString reasons;
    for (const QString& folder : folders) {
        QLibrary library(folder + QLatin1Char('/') + QLatin1String(kModuleName));
        if (!library.load()) {
            reasons += QStringLiteral("\n") + library.errorString();
            continue;
        }
        if (QFunctionPointer entry = library.resolve(symbol))
            return entry;
        reasons += QStringLiteral("\n") + library.errorString();
    }
    if (error) {
        *error = QStringLiteral(
                     "The session record could not be loaded. Reinstall the program; "
                     "the details:") +
                 reasons;
    }
    return nullptr;
}
}  // namespace

QStringList SessionRecordLoader::DefaultFolders() {
    const QString app = QCoreApplication::applicationDirPath();
    return {app, QDir::cleanPath(app + QStringLiteral("/" PV_RECORD_MODULE_RELDIR))};
}

std::unique_ptr<ISessionRecord> SessionRecordLoader::Create(const QStringList& folders,
                                                            QString* error) {
    auto factory = reinterpret_cast<Factory>(Resolve(folders, kFactory, error));
    return std::unique_ptr<ISessionRecord>(factory ? factory() : nullptr);
}

bool SessionRecordLoader::IsExportCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--export") == 0)
            return true;
    }
    return false;
}

int SessionRecordLoader::RunExport(const QStringList& arguments) {
    QString error;
    auto entry = reinterpret_cast<ExportEntry>(Resolve(DefaultFolders(), kExport, &error));
    if (!entry) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return entry(&arguments);
}
