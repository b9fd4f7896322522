#pragma once

// Control ids of the Protocol page.
namespace ProtocolPageIds {

constexpr int kLoad = 1301;
constexpr int kSave = 1302;
constexpr int kName = 1303;  // the protocol's name and file
constexpr int kNew = 1304;
constexpr int kUndo = 1305;
constexpr int kRedo = 1306;
constexpr int kJson = 1307;         // shows the whole protocol as JSON text, or the list again
constexpr int kDescription = 1308;  // the protocol's description
constexpr int kPlanned = 1309;      // its planned total duration
constexpr int kSteps = 1310;        // the step list: step, values (editable), check
constexpr int kAddType = 1311;      // type of the step Add inserts
constexpr int kAdd = 1312;
constexpr int kRemove = 1313;
constexpr int kMoveUp = 1314;
constexpr int kMoveDown = 1315;
constexpr int kFindings = 1316;  // the check's summary
constexpr int kForm = 1317;      // the selected step's form
constexpr int kJsonText = 1318;  // the protocol as JSON text (built on first use)
constexpr int kJsonApply = 1319;
constexpr int kStart = 1320;
constexpr int kHold = 1321;  // Hold / Resume
constexpr int kSkip = 1322;
constexpr int kAbort = 1323;
constexpr int kElapsed = 1324;
constexpr int kRemaining = 1325;
constexpr int kNextStep = 1326;
constexpr int kRunState = 1327;
constexpr int kWaiting = 1328;  // a waiting wait until: the value and the time left

}  // namespace ProtocolPageIds
