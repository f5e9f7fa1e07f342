// The pages kept between requests; see kept_pages.hpp.
#include "kelvara/pages/kept_pages.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include "kelvara/cache/update_status.hpp"
#include "kelvara/config/config.hpp"
#include "kelvara/history/days.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/time/instant.hpp"
#include "platform/web/web.hpp"

namespace kelvara {

namespace {

// Everything a render reads that can change while the process runs.
struct Inputs {
  sqlite::Version table;
  std::uint64_t updates = 0; ///< the update status's generation
  std::int64_t date = 0;     ///< the current local date, as days since the epoch
  std::string base;          ///< the links' base of the request
  bool operator==(const Inputs &) const = default;
};

// Read before a render, so each can only be older than what the render sees.
base::Result<Inputs> readInputs(const Config &config, const UpdateStatus &updates,
                                std::string_view linkBase) {
  if (!config.db)
    return base::Fail("the cache database is not open");
  Inputs in;
  in.base = linkBase;
  in.updates = updates.Generation();
  in.date = localDate(ktime::Now()).Days();
  auto version = config.db->CurrentVersion();
  if (!version)
    return base::Fail(version.error());
  in.table = *version;
  return in;
}

} // namespace

struct KeptPages::Kept {
  Inputs inputs;
  std::string page;
};

base::Status KeptPages::Serve(const Config &config, const UpdateStatus &updates, web::Context &c,
                              std::string_view key, const Render &render) const {
  // Without the inputs (the database busy or gone) the page is rendered as if
  // nothing were kept, and its read fails or succeeds as it always would.
  const std::string linkBase = c.LinkBase();
  const auto before = readInputs(config, updates, linkBase);
  if (before) {
    std::shared_ptr<const Kept> kept;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = kept_.find(std::string(key)); found != kept_.end())
        kept = found->second;
    }
    if (kept && kept->inputs == *before) {
      const std::string *page = &kept->page;
      c.Html(std::shared_ptr<const std::string>(std::move(kept), page));
      return {};
    }
  }

  auto fresh = std::make_shared<Kept>();
  if (auto st = render(fresh->page, linkBase); !st)
    return st;
  if (before) {
    const auto after = readInputs(config, updates, linkBase);
    if (after && *after == *before) {
      fresh->inputs = *before;
      std::lock_guard lock(mutex_);
      auto found = kept_.find(std::string(key));
      if (found != kept_.end()) {
        found->second = fresh;
      } else {
        // Bounded whatever paths are asked for: past the bound, start again.
        if (kept_.size() >= kMaxPages)
          kept_.clear();
        kept_.emplace(std::string(key), fresh);
      }
    }
  }
  c.Html(std::shared_ptr<const std::string>(fresh, &fresh->page));
  return {};
}

} // namespace kelvara
