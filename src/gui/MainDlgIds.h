#pragma once

// Control ids of the main window's template (102).
namespace MainDlg {
constexpr int kTemplateId = 102;

// Port panel
constexpr int IDC_PORT = 1002;
constexpr int IDC_FIRMWARE = 1072;
constexpr int IDC_INFO = 1121;
constexpr int IDC_DRIVER_ALTIS4 = 1081;
constexpr int IDC_DRIVER_ALTIS = 1084;
constexpr int IDC_DRIVER_SALVA = 1085;
constexpr int IDC_DRIVER_TOVAN = 1086;

// Valves
constexpr int IDC_VALVE1_OPEN = 1064;
constexpr int IDC_VALVE1_CLOSED = 1065;
constexpr int IDC_VALVE1_LABEL = 1066;
constexpr int IDC_VALVE2_LABEL = 1067;
constexpr int IDC_VALVE2_CLOSED = 1068;
constexpr int IDC_VALVE2_OPEN = 1069;

// Sensor calibration
constexpr int IDC_FLUID = 1078;

// Sensor slots 1 to 4: kind lists and value fields
constexpr int IDC_SLOT1_KIND = 1082;
constexpr int IDC_SLOT2_KIND = 1083;
constexpr int IDC_SLOT3_KIND = 1087;
constexpr int IDC_SLOT4_KIND = 1088;
constexpr int IDC_SLOT1_VALUE = 1022;
constexpr int IDC_SLOT2_VALUE = 1044;
constexpr int IDC_SLOT3_VALUE = 1045;
constexpr int IDC_SLOT4_VALUE = 1046;

constexpr int kSlotKindIds[4] = {IDC_SLOT1_KIND, IDC_SLOT2_KIND, IDC_SLOT3_KIND, IDC_SLOT4_KIND};
constexpr int kSlotValueIds[4] = {IDC_SLOT1_VALUE, IDC_SLOT2_VALUE, IDC_SLOT3_VALUE,
                                  IDC_SLOT4_VALUE};
// Indexed by PumpDriver - 1.
constexpr int kDriverIds[4] = {IDC_DRIVER_ALTIS4, IDC_DRIVER_ALTIS, IDC_DRIVER_SALVA,
                               IDC_DRIVER_TOVAN};

// The tab control holding the five pages
constexpr int IDC_TAB = 1071;
}  // namespace MainDlg
