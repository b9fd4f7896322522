/*
 * Loads modules on demand and looks up their entry points through one table shared by all loaders
 * in the process. Resolve walks the folders in order, reuses a library already in the table or
 * loads it, and returns the first symbol found, collecting a reason for each folder that fails.
 * LoadedFrom only reads the table and never triggers a load.
 */
#include "settings/ModuleLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>
#include <memory>

namespace {

// Every module loaded in this run, by the path it was asked for. Never
// unloaded: its objects and their code may live until the process ends.
struct LoadedModules {
    QMutex mutex;
    QHash<QString, QLibrary*> byPath;
};

LoadedModules& Loaded() {
    static LoadedModules* modules = new LoadedModules;  // outlives every static user
    return *modules;
}

QString PathIn(const QString& folder, const QString& baseName) {
    return folder + QLatin1Char('/') + baseName;
}

}  // namespace

ModuleLoader::ModuleLoader(QString baseName, QString what)
    : m_baseName(std::move(baseName)), m_what(std::move(what)) {}

QStringList ModuleLoader::DefaultFolders() {
    const QString app = QCoreApplication::applicationDirPath();
    return {app, QDir::cleanPath(app + QStringLiteral("/" PV_MODULE_RELDIR))};
}

QFunctionPointer ModuleLoader::Resolve(const char* symbol, QString* error) const {
    return Resolve(DefaultFolders(), symbol, error);
}

QFunctionPointer ModuleLoader::Resolve(const QStringList& folders, const char* symbol,
                                       QString* error) const {
    LoadedModules& loaded = Loaded();
    // Held through the load as well, so two threads asking for the same path can't both load it
    // and overwrite each other's entry.
    QMutexLocker lock(&loaded.mutex);
    QString reasons;
    for (const QString& folder : folders) {
        const QString path = PathIn(folder, m_baseName);
        // The reference points into the table: a new path gets a null entry here, which a
        // successful load fills in below.
        QLibrary*& library = loaded.byPath[path];
        if (library == nullptr) {
            auto candidate = std::make_unique<QLibrary>(path);
            // Every symbol now, so a module that does not fit this program
            // fails here and not at some later call.
            candidate->setLoadHints(QLibrary::ResolveAllSymbolsHint);
            if (!candidate->load()) {
                reasons += QStringLiteral("\n") + candidate->errorString();
                // Drops the null entry, so a later call tries this path again. The reference is
                // dead from here on, hence the continue.
                loaded.byPath.remove(path);
                continue;
            }
            library = candidate.release();
        }
        if (QFunctionPointer entry = library->resolve(symbol))
            return entry;
        // The library stays in the table even without the symbol, and the search goes on to the
        // next folder.
        reasons += QStringLiteral("\n%1 has no entry point %2 (a module of another version)")
                       .arg(library->fileName(), QLatin1String(symbol));
    }
    if (error) {
        *error = QStringLiteral("%1 could not be loaded. Reinstall the program; the details:")
                     .arg(m_what) +
                 (reasons.isEmpty() ? QStringLiteral("\nno folder to look in") : reasons);
    }
    return nullptr;
}

QString ModuleLoader::LoadedFrom(const QStringList& folders) const {
    LoadedModules& loaded = Loaded();
    QMutexLocker lock(&loaded.mutex);
    for (const QString& folder : folders) {
        if (QLibrary* library = loaded.byPath.value(PathIn(folder, m_baseName)))
            return library->fileName();
    }
    return {};
}
