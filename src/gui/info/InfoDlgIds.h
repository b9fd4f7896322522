#pragma once

// Control ids of the Info dialog template (162).
namespace InfoDlgIds {

constexpr int kWebsiteLink = 1137;
constexpr int kFirmwareVersion = 1072;
constexpr int kUpdate = 1130;
constexpr int kDatasheetLink = 1138;

}  // namespace InfoDlgIds
