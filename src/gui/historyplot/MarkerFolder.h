#pragma once

#include <QVector>

// Folds markers that stand too close to be told apart on screen into bands:
// a run of markers, each within minGap pixels of the one before, becomes one
// band with a count. Zooming in spreads them and unfolds the run.
class MarkerFolder {
public:
    struct Run {
        qsizetype first = 0;  // index of the first marker of the run
        qsizetype count = 0;
    };
    // pixels: the markers' positions on screen, in ascending order. Every
    // marker is in exactly one run; a run of one is a marker of its own.
    static QVector<Run> Fold(const QVector<double>& pixels, double minGap);
};
