// The history plot's module: the one entry the loader looks for.
#include <QtGlobal>

#include "gui/historyplot/HistoryPlot.h"

extern "C" Q_DECL_EXPORT QWidget* pv_create_history_plot(QWidget* parent) {
    return new HistoryPlot(parent);
}
