#pragma once

// Control ids of the Regulation page template (159).
namespace RegulationPageIds {

constexpr int kFlowControlType = 1114;  // selector; its index is the FlowControlType
constexpr int kRangeLabel = 1130;
constexpr int kTarget = 1119;
constexpr int kUnitLabel = 1120;
constexpr int kSet = 1117;
constexpr int kStart = 1115;
constexpr int kProgress = 1118;
constexpr int kStop = 1116;
constexpr int kCalibrate = 1132;  // opens the flow calibration

// Recommended pump driver and sensor per type: caption and text.
constexpr int kLowFlowCaption = 1124;
constexpr int kLowFlowText = 1123;
constexpr int kHighFlowCaption = 1125;
constexpr int kHighFlowText = 1126;
constexpr int kIndirectCaption = 1127;
constexpr int kIndirectText = 1128;
constexpr int kVolumeCaption = 1129;
constexpr int kVolumeText = 1131;

}  // namespace RegulationPageIds
