// The dashboard, "/" once the installation is configured. Its handler and
// its render are methods of Config (config/config.hpp): RenderIndex answers
// with the kept page while nothing it was rendered from has changed
// (kept_pages.hpp), renderIndexPage renders it afresh.
#pragma once

#include <span>

namespace kelvara {

/// Mean of all values but the last (the current day), floored to two decimals.
[[nodiscard]] float averageExcludingCurrentDay(std::span<const float> data);

} // namespace kelvara
