// The day cache in database.db: one row per local day. The operations are
// methods of Config (config.hpp): UpdateHistory, refreshCacheFromPast,
// refreshCacheFromInstall, readHistory.
#pragma once

#include <cstdint>

#include "kelvara/config/config.hpp"
#include "kelvara/history/samples.hpp"
#include "platform/error/error.hpp"

namespace kelvara {

/// refreshCacheFromPast with no installation date.
inline const base::Error errNoInstallDate = base::Error::Fixed("installation date not set");

/// One cached day.
struct HistoryEntry {
  std::int64_t Date = 0; ///< Unix seconds of the day's local start
  float GreenEnergyPercentage = 0;
  float PolledSmartEnergySummation = 0;   ///< the day's consumption
  DaySource Source = DaySource::kHistory; ///< the row's `source`; NULL reads as kHistory
};

} // namespace kelvara
