/*
 * Finds the record module through one shared ModuleLoader and calls the functions it exports:
 * Create takes ownership of the object the factory makes, and RunExport passes the arguments on
 * and returns the exit code.
 */
#include <cstdio>

#include "record/SessionRecordModule.h"
#include "settings/ModuleLoader.h"

namespace {
constexpr char kModuleName[] = "pulsaverde-record";
// Looked up by name at run time, so the compiler cannot check that Factory and ExportEntry match
// the module's signatures.
constexpr char kFactory[] = "pv_create_session_record";
constexpr char kExport[] = "pv_run_export";
using Factory = ISessionRecord* (*)();
using ExportEntry = int (*)(const QStringList*);

const ModuleLoader& Module() {
    static const ModuleLoader module(QString::fromLatin1(kModuleName),
                                     QStringLiteral("The session record"));
    return module;
}
}  // namespace

QStringList SessionRecordLoader::DefaultFolders() {
    return ModuleLoader::DefaultFolders();
}

std::unique_ptr<ISessionRecord> SessionRecordLoader::Create(const QStringList& folders,
                                                            QString* error) {
    auto factory = Module().Find<Factory>(folders, kFactory, error);
    return std::unique_ptr<ISessionRecord>(factory ? factory() : nullptr);
}

int SessionRecordLoader::RunExport(const QStringList& arguments) {
    QString error;
    auto entry = Module().Find<ExportEntry>(DefaultFolders(), kExport, &error);
    // Without the module the reason goes to stderr.
    if (!entry) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return entry(&arguments);
}
