/*
 * Finds the visible part of the trace by binary search, then walks it once and keeps at most two
 * points per pixel column. The outputs are cleared first, so they must not be the input vectors.
 */
#include "gui/historyplot/TraceDecimator.h"

#include <algorithm>

void TraceDecimator::Decimate(const QVector<double>& t, const QVector<double>& v, double from,
                              double to, int columns, QVector<double>& outT,
                              QVector<double>& outV) {
    outT.clear();
    outV.clear();
    const qsizetype n = std::min(t.size(), v.size());
    if (n == 0 || to < from || columns <= 0)
        return;
    // One point either side of the range, so the line runs on to the edges.
    qsizetype first = std::lower_bound(t.cbegin(), t.cbegin() + n, from) - t.cbegin();
    qsizetype last = std::upper_bound(t.cbegin(), t.cbegin() + n, to) - t.cbegin();
    first = std::max<qsizetype>(0, first - 1);
    last = std::min<qsizetype>(n, last + 1);
    if (last - first <= 2 * qsizetype(columns) + 2) {
        outT = t.mid(first, last - first);
        outV = v.mid(first, last - first);
        return;
    }
    outT.reserve(2 * columns + 2);
    outV.reserve(2 * columns + 2);
    // A zero-width range would divide by zero; with 1.0 in its place, its points all fall into
    // column 0.
    const double scale = columns / (to - from > 0 ? to - from : 1.0);
    qsizetype i = first;
    // Points before the range and after it: kept as they are.
    while (i < last && t[i] < from) {
        outT.append(t[i]);
        outV.append(v[i]);
        ++i;
    }
    while (i < last && t[i] <= to) {
        // With 100 columns over 0 to 10 the scale is 10, so t = 10 would give column 100; the
        // clamp puts it in 99.
        const int column = std::min(columns - 1, int((t[i] - from) * scale));
        qsizetype lo = i, hi = i;
        qsizetype j = i + 1;
        for (;
             j < last && t[j] <= to && std::min(columns - 1, int((t[j] - from) * scale)) == column;
             ++j) {
            if (v[j] < v[lo])
                lo = j;
            if (v[j] > v[hi])
                hi = j;
        }
        // Taking the indices in order keeps the output times ascending; a flat column has lo equal
        // to hi and gives one point.
        const qsizetype a = std::min(lo, hi), b = std::max(lo, hi);
        outT.append(t[a]);
        outV.append(v[a]);
        if (b != a) {
            outT.append(t[b]);
            outV.append(v[b]);
        }
        i = j;
    }
    for (; i < last; ++i) {
        outT.append(t[i]);
        outV.append(v[i]);
    }
}
