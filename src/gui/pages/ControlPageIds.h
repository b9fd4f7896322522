#pragma once

// Control ids of the Control page template (144). The Timer page reaches the
// on/off buttons by these ids, so they must not move.
namespace ControlPageIds {

// Frequency rows: group 0 (CH1-CH4), group 1 (CH5), group 2 (CH6).
constexpr int kFrequencyTrackBar[3] = {1095, 1131, 1134};
constexpr int kFrequencyEdit[3] = {1093, 1132, 1133};
constexpr int kFrequencyUpDown[3] = {1094, 1135, 1065};

// Amplitude rows, CH1 to CH6.
constexpr int kAmplitudeTrackBar[6] = {1008, 1009, 1010, 1011, 1096, 1099};
constexpr int kAmplitudeEdit[6] = {1004, 1005, 1006, 1007, 1097, 1100};
constexpr int kAmplitudeUpDown[6] = {1052, 1053, 1054, 1055, 1098, 1101};
constexpr int kOnOffButton[6] = {1058, 1059, 1060, 1061, 1090, 1091};

// Shape radio buttons: the n-th button of a group stands for shape n.
constexpr int kShapeButton[2][4] = {{1066, 1067, 1068, 1069}, {1070, 1071, 1072, 1073}};

}  // namespace ControlPageIds
