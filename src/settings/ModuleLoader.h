#pragma once

#include <QString>
#include <QStringList>

// Finds one of the program's modules and resolves its entry point. Parts that
// bring a heavy library (Qt SQL, Qt WebSockets, the plotting library) live in
// modules loaded on first use, so a run that never needs them never maps them.
// A module is looked for beside the program (a build tree), then in the
// installed library folder. Once loaded it stays loaded for the rest of the
// run, since the objects it made may live that long; later look-ups reuse it.
class ModuleLoader {
public:
    // baseName: the module's file name without prefix and suffix
    // ("pulsaverde-api"); what: how the user knows it ("The session record").
    ModuleLoader(QString baseName, QString what);

    // Beside the program, then the installed module folder.
    static QStringList DefaultFolders();

    // The entry point from the first folder whose module loads and has it.
    // Null on failure; error then names the part, says to reinstall the
    // program and gives each folder's reason.
    QFunctionPointer Resolve(const char* symbol, QString* error) const;
    QFunctionPointer Resolve(const QStringList& folders, const char* symbol, QString* error) const;

    template <typename Entry>
    Entry Find(const QStringList& folders, const char* symbol, QString* error) const {
        return reinterpret_cast<Entry>(Resolve(folders, symbol, error));
    }

    // The module's path once it has loaded from one of folders; empty before.
    QString LoadedFrom(const QStringList& folders) const;

private:
    QString m_baseName;
    QString m_what;
};
