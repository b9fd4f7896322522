#pragma once

// Whether the automation interface starts with the program. Off unless the
// user turned it on; a failed read counts as off.
bool LoadApiEnabled();
void SaveApiEnabled(bool enabled);
