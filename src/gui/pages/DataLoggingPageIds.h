#pragma once

// Control ids of the Data Logging page's template (105).
namespace DataLoggingPageIds {
constexpr int kTemplate = 105;
constexpr int kStart = 1075;         // push button "Start Logging"
constexpr int kStop = 1076;          // push button "Stop"
constexpr int kFileName = 1077;      // edit: base name of the log file
constexpr int kChooseFile = 1078;    // push button "...": the save dialog for the file name
constexpr int kSamplingTime = 1080;  // edit: sampling period in whole seconds
}  // namespace DataLoggingPageIds
