/*
 * Creates the history plot through a factory function looked up by name in a separate module, so
 * this code handles it only as a QWidget.
 */
#include "gui/historyplot/HistoryPlotLoader.h"

#include <QWidget>

#include "settings/ModuleLoader.h"

namespace {
constexpr char kModuleName[] = "pulsaverde-historyplot";
constexpr char kFactory[] = "pv_create_history_plot";
using Factory = QWidget* (*)(QWidget*);
}  // namespace

QStringList HistoryPlotLoader::DefaultFolders() {
    return ModuleLoader::DefaultFolders();
}

QWidget* HistoryPlotLoader::Create(QWidget* parent, QString* error) {
    return Create(parent, DefaultFolders(), error);
}

QWidget* HistoryPlotLoader::Create(QWidget* parent, const QStringList& folders, QString* error) {
    const ModuleLoader module(QString::fromLatin1(kModuleName), QStringLiteral("The history plot"));
    auto factory = module.Find<Factory>(folders, kFactory, error);
    // Null means no factory was found or the factory itself returned null; in the second case
    // nothing is written to error here.
    return factory ? factory(parent) : nullptr;
}
