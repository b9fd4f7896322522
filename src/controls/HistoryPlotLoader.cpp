/*
 * Creates the plot widget from a library loaded at run time. Folders are tried in the order given,
 * and the first whose library loads and exports the factory is used. Reasons for failed folders
 * pile up and reach the caller only when all of them fail.
 */
#include "HistoryPlotLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QWidget>

namespace {
// No prefix or suffix here: QLibrary tries the platform's own, such as .dll.
constexpr char kModuleName[] = "pulsaverde-historyplot";
constexpr char kFactory[] = "pv_create_history_plot";
using Factory = QWidget* (*)(QWidget*);
}  // namespace

QStringList HistoryPlotLoader::DefaultFolders() {
    const QString app = QCoreApplication::applicationDirPath();
    return {app, QDir::cleanPath(app + QStringLiteral("/" PV_HISTORYPLOT_RELDIR))};
}

QWidget* HistoryPlotLoader::Create(QWidget* parent, QString* error) {
    return Create(parent, DefaultFolders(), error);
}

QWidget* HistoryPlotLoader::Create(QWidget* parent, const QStringList& folders, QString* error) {
    QString reasons;
    for (const QString& folder : folders) {
        // The library stays loaded for the rest of the run: its widgets may live that long.
        QLibrary library(folder + QLatin1Char('/') + QLatin1String(kModuleName));
        if (!library.load()) {
            reasons += QStringLiteral("\n") + library.errorString();
            continue;
        }
        // Nothing checks the cast, so the exported function must have exactly the Factory
        // signature.
        auto factory = reinterpret_cast<Factory>(library.resolve(kFactory));
        if (!factory) {
            reasons += QStringLiteral("\n") + library.errorString();
            continue;
        }
        return factory(parent);
    }
    if (error) {
        *error = QStringLiteral(
                     "The history plot could not be loaded. Reinstall the program; "
                     "the details:") +
                 reasons;
    }
    return nullptr;
}
