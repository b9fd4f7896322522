#pragma once

// Control ids of the Graph page's template (147).
namespace GraphPageIds {
constexpr int kTemplate = 147;
constexpr int kChart = 1070;  // black frame that the strip chart fills
}  // namespace GraphPageIds
