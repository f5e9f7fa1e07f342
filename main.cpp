// Kelvara's process entry: loads the configuration, schedules the hourly
// history update when the installation is configured, loads the theme, wires
// the routes (pages/routes.hpp) and serves until the listener fails, a
// restart is requested (exit 1, for the supervisor) or SIGTERM or SIGINT asks
// for a clean stop (exit 0).
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelvara/config/config.hpp"
#include "kelvara/config/supervisor.hpp"
#include "kelvara/pages/metrics.hpp"
#include "kelvara/pages/routes.hpp"
#include "kelvara/pages/running_state.hpp"
#include "platform/cron/cron.hpp"
#include "platform/log/log.hpp"
#include "platform/web/web.hpp"

namespace {

[[noreturn]] void fatal(const std::string &message) {
  logline::Print(message);
  // No orderly shutdown: other threads (the scheduler's among them) may still run.
  std::_Exit(1);
}

// SIGTERM and SIGINT, blocked in every thread from the start and taken by a
// thread of their own: the listener closes at once, requests in flight are
// answered, a save that is writing config.json finishes, and the process
// exits 0. Before the server runs (the start-up update) there is nothing to
// finish and it exits at once.
class CleanStop {
public:
  // Within the 5 s a supervisor waits before it kills; a save's write needs little of the rest.
  static constexpr auto kGrace = std::chrono::milliseconds(3500);

  CleanStop() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { run(); });
  }

  /// From now on a stop lets `app` finish its requests first.
  void Serving(web::App &app) {
    std::lock_guard lock(mu_);
    app_ = &app;
  }

  /// Waits for the stop, which ends the process.
  [[noreturn]] void Wait() {
    thread_.join();
    std::_Exit(0);
  }

private:
  void run() {
    int signal = 0;
    while (sigwait(&signals_, &signal) != 0) {
    }
    logline::Print(signal == SIGINT ? "Stopping on SIGINT" : "Stopping on SIGTERM");
    web::App *app = nullptr;
    {
      std::lock_guard lock(mu_);
      app = app_;
    }
    if (app != nullptr)
      app->Shutdown(kGrace);
    kelvara::BlockConfigWrites();
    std::cout.flush();
    // No destructors: the scheduler and handlers still waiting on Home Assistant may run.
    std::_Exit(0);
  }

  sigset_t signals_{};
  std::thread thread_;
  std::mutex mu_;
  web::App *app_ = nullptr;
};

// Idle connections each hold a descriptor; take all the system allows.
void raiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Test hook, never set in use: KELVARA_TEST_TIMEOUTS_MS=<idle>,<header>,<progress>
// shortens the connection limits (75 s, 60 s, 60 s) so that tests need not
// wait for minutes.
web::Timeouts connectionTimeouts() {
  web::Timeouts timeouts;
  const char *env = std::getenv("KELVARA_TEST_TIMEOUTS_MS");
  if (env == nullptr)
    return timeouts;
  char *end = nullptr;
  const long idle = std::strtol(env, &end, 10);
  const long header = *end == ',' ? std::strtol(end + 1, &end, 10) : 0;
  const long progress = *end == ',' ? std::strtol(end + 1, &end, 10) : 0;
  if (idle > 0 && header > 0 && progress > 0)
    timeouts = {std::chrono::milliseconds(idle), std::chrono::milliseconds(header),
                std::chrono::milliseconds(progress)};
  return timeouts;
}

} // namespace

int main() {
  CleanStop stop; // first: every later thread inherits the blocked signals
  raiseOpenFileLimit();
  // A peer that closes its connection early must cost a failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails (EFBIG) and the save says so; no signal ends us.
  std::signal(SIGXFSZ, SIG_IGN);

  auto loaded = kelvara::LoadConfig();
  if (!loaded)
    fatal(loaded.error().message());
  const kelvara::Config &config = loaded->config;
  const bool isFirstRun = loaded->isFirstRun;
  const auto theme = kelvara::ThemeFolder(config);
  kelvara::RunningState state(theme ? *theme : std::string());

  std::optional<cron::Scheduler> cr;
  if (!isFirstRun) {
    cr.emplace();
    if (auto st = cr->AddJob("@hourly", [&] { config.UpdateHistory(state.updates); }); !st)
      fatal(st.error().message());
    cr->Start();
    config.UpdateHistory(state.updates);
  }

  kelvara::LoadTheme(state, theme);
  web::App app;
  kelvara::AddRoutes(app, config, state, isFirstRun, theme);
  kelvara::AddMetricsRoute(app, config, state);
  app.SetTimeouts(connectionTimeouts());
  // Behind a reverse proxy that Kelvara is told to trust, its X-Ingress-Path
  // gives the prefix of the links; as an add-on, the ingress port serves
  // nobody but Home Assistant's ingress proxy (and the health check).
  const bool addon = kelvara::AddonMode();
  if (const auto proxy = kelvara::TrustedProxy())
    if (auto st = app.TrustProxy(*proxy, addon); !st)
      fatal(st.error().message());
  stop.Serving(app);

  const char *env = std::getenv("PORT");
  const std::string port = env != nullptr && *env != '\0' ? std::string(env)
                           : addon                        ? std::string(kelvara::kIngressPort)
                                                          : std::string("80");
  auto bound = app.Bind(port);
  if (!bound)
    fatal(bound.error().message());
  logline::Print("Listening on 0.0.0.0:" + std::to_string(*bound));
  auto served = app.Serve();
  if (served)
    stop.Wait(); // serving ended for a clean stop, which ends the process
  fatal(served.error().message());
}
