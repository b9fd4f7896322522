#pragma once

// Control ids of the Timer page template (146), per channel CH1 to CH6.
namespace TimerPageIds {

constexpr int kOnTimePicker[6] = {1030, 1034, 1038, 1042, 1046, 1051};
constexpr int kOffTimePicker[6] = {1031, 1035, 1039, 1043, 1047, 1052};
constexpr int kOffFirstBox[6] = {1028, 1032, 1036, 1040, 1044, 1049};
constexpr int kActiveButton[6] = {1024, 1025, 1026, 1027, 1045, 1050};
constexpr int kTimerField[6] = {1029, 1033, 1037, 1041, 1048, 1053};

}  // namespace TimerPageIds
