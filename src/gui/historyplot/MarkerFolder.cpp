/*
 * Walks the ascending positions once and starts a new run where the gap to the previous marker
 * reaches minGap.
 */
#include "gui/historyplot/MarkerFolder.h"

QVector<MarkerFolder::Run> MarkerFolder::Fold(const QVector<double>& pixels, double minGap) {
    QVector<Run> runs;
    for (qsizetype i = 0; i < pixels.size(); ++i) {
        if (runs.isEmpty() || pixels[i] - pixels[i - 1] >= minGap)
            runs.append(Run{i, 0});
        ++runs.last().count;
    }
    return runs;
}
