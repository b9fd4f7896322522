#pragma once

#include <QVector>

// Reduces a long sorted trace to what a plot of a given width can show: in
// every pixel column, the smallest and the largest value in the order they
// occur, plus the neighbours just outside the range so the lines run on to
// the edges. A spike of one sample stays visible at any zoom.
class TraceDecimator {
public:
    // t must be sorted. Writes at most 2 * columns + 2 points to outT/outV.
    static void Decimate(const QVector<double>& t, const QVector<double>& v, double from, double to,
                         int columns, QVector<double>& outT, QVector<double>& outV);
};
