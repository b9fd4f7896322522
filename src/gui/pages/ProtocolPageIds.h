#pragma once

// Control ids of the Protocol page.
namespace ProtocolPageIds {

constexpr int kLoad = 1301;
constexpr int kSave = 1302;
constexpr int kName = 1303;     // the protocol's name and file
constexpr int kSteps = 1310;    // the step list: step, values (editable), check
constexpr int kAddType = 1311;  // type of the step Add inserts
constexpr int kAdd = 1312;
constexpr int kRemove = 1313;
constexpr int kMoveUp = 1314;
constexpr int kMoveDown = 1315;
constexpr int kFindings = 1316;  // the check's summary
constexpr int kStart = 1320;
constexpr int kHold = 1321;  // Hold / Resume
constexpr int kSkip = 1322;
constexpr int kAbort = 1323;
constexpr int kElapsed = 1324;
constexpr int kRemaining = 1325;
constexpr int kNextStep = 1326;
constexpr int kRunState = 1327;

}  // namespace ProtocolPageIds
