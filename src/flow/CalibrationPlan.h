#pragma once

// How a calibration measures a channel's curve: which drive settings, and
// when a flow counts as settled.
struct CalibrationPlan {
    static constexpr int kMinPoints = 3;
    static constexpr int kMaxPoints = 50;

    int channel = 0;       // 0..5
    int frequency = 0;     // Hz; 0: the frequency the channel's group runs at
    int points = 8;        // drive settings, evenly across the amplitudes
    int minAmplitude = 0;  // V; 0: the lowest the channel's driver allows
    int maxAmplitude = 0;  // V; 0: the highest its driver and the user's limit allow
    // Settled: every flow reading of the last window lies within the
    // tolerance of their mean (a share of it, at least the floor).
    int settleWindowMs = 2000;
    double settleTolerance = 0.02;
    double settleFloor = 2.0;  // µl/min
    // A setting that does not settle in this time is taken as it is (the
    // median of its last window) and marked unsettled.
    int settleTimeoutMs = 20000;
};
