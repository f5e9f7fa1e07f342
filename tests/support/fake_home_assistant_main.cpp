// The fake Home Assistant as a process, for integration and browser tests:
// synthetic, deterministic history for any window, the faults on demand, and
// "PORT=<n>" on standard output once it listens. Runs until SIGINT or SIGTERM.
// The flags are described in README.md next to this file.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "support/fake_home_assistant.hpp"

namespace {

// Prints the message and the flag summary to standard error and returns 2, so that main can end
// with `return usage(...)`. Standard output stays empty, which a caller waiting for the PORT line
// can tell apart from a start.
int usage(const char *message) {
  std::cerr << "fake_home_assistant: " << message << "\n"
            << "usage: fake_home_assistant [--port N] [--token T] [--step-seconds S]\n"
            << "         [--fault NAME] [--delay-ms MS] [--redirects N] [--gzip] [--log FILE]\n"
            << "         [--rows FILE] [--statistics FILE] [--keep-days N] [--ws-fault NAME]\n"
            << "         [--path-prefix /core] [--entity ID[=ATTRIBUTES]]...\n";
  return 2;
}

// Accepts the text only when the number takes up the whole of it: "12x" stops at the x and fails,
// as do an empty text and a leading plus or space. The range is that of T, so 65536 fails for a
// 16-bit port. `out` may have been written even when the result is false.
template <class T> bool parseNumber(std::string_view text, T &out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The whole of the file at `path`; false, with `problem` set, when it cannot
// be read.
bool readFile(const char *path, std::string &text, std::string &problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::string("cannot read ") + path;
    return false;
  }
  // An empty file puts nothing in the stream and leaves `text` empty with a true result; it is the
  // JSON parser that then refuses it.
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// Stored rows and attributes from a file (see README.md), so that the fake
// answers with the data a real installation was given:
//   {"series": {"sensor.x": [[<Unix microseconds>, "state"], …]},
//    "attributes": {"sensor.x": {…}}}
bool loadRows(const char *path, fakeha::FakeHomeAssistant &fake, std::string &problem) {
  std::string text;
  if (!readFile(path, text, problem))
    return false;
  // as_object, as_array, at and to_number throw on a wrong shape, so one handler turns each such
  // mistake into `problem`. Series set before the throw stay set in the fake, which does not
  // matter to main, as it exits on false.
  try {
    const boost::json::value doc = boost::json::parse(text);
    const boost::json::object &top = doc.as_object();
    if (const auto *series = top.if_contains("series")) {
      for (const auto &[entity, rows] : series->as_object()) {
        std::vector<fakeha::State> states;
        for (const auto &row : rows.as_array()) {
          const auto &pair = row.as_array();
          const std::int64_t micros = pair.at(0).to_number<std::int64_t>();
          std::int64_t seconds = micros / 1'000'000, rest = micros % 1'000'000;
          // Division truncates towards zero, so a time before 1970 leaves a negative rest. For -1
          // microsecond, seconds is 0 and rest is -1; the correction gives -1 second and 999,999
          // microseconds, keeping the nanoseconds from 0 to 999,999,000, which fits 32 bits.
          if (rest < 0) {
            rest += 1'000'000;
            --seconds;
          }
          states.push_back(
              {ktime::Instant::FromUnix(seconds, static_cast<std::int32_t>(rest * 1000),
                                        ktime::Zone::UTC()),
               std::string(pair.at(1).as_string())});
        }
        fake.SetSeries(std::string(entity), std::move(states));
      }
    }
    // Attributes are turned back into JSON text, the form in which --entity hands them over as
    // well. Either top-level key may be absent.
    if (const auto *attributes = top.if_contains("attributes"))
      for (const auto &[entity, object] : attributes->as_object())
        fake.SetAttributes(std::string(entity), boost::json::serialize(object));
  } catch (const std::exception &e) {
    problem = std::string(path) + ": " + e.what();
    return false;
  }
  return true;
}

// Imported hourly statistics from a file (see README.md), as given to
// recorder/import_statistics:
//   {"sensor.x": [{"start": "<RFC 3339>", "state": …, "sum": …}, …],
//    "sensor.y": [{"start": …, "mean": …, "min": …, "max": …}, …]}
bool loadStatistics(const char *path, fakeha::FakeHomeAssistant &fake, std::string &problem) {
  std::string text;
  if (!readFile(path, text, problem))
    return false;
  try {
    const boost::json::value doc = boost::json::parse(text);
    for (const auto &[entity, stats] : doc.as_object()) {
      std::vector<fakeha::StatisticsRow> rows;
      for (const auto &stat : stats.as_array()) {
        const boost::json::object &o = stat.as_object();
        const auto start = ktime::ParseRFC3339(o.at("start").as_string());
        // A text that does not parse is thrown as an exception here, to leave by the same handler
        // as a missing key or a wrong type.
        if (!start)
          throw std::invalid_argument("a start that is not an RFC 3339 time: " +
                                      boost::json::serialize(o.at("start")));
        fakeha::StatisticsRow row;
        // Statistics count in Unix milliseconds, not the microseconds of --rows:
        // 2023-05-01T00:00:00Z becomes 1682899200000. Anything finer than a millisecond is
        // dropped.
        row.start = start->Unix() * 1000 + start->Nanos() / 1'000'000;
        // A missing key and an explicit null both give no value, which stays distinct from a
        // number 0. Any other value that is not a number throws.
        const auto number = [&o](std::string_view key) -> std::optional<double> {
          const auto *v = o.if_contains(key);
          if (!v || v->is_null())
            return std::nullopt;
          return v->to_number<double>();
        };
        row.state = number("state");
        row.sum = number("sum");
        row.mean = number("mean");
        row.min = number("min");
        row.max = number("max");
        rows.push_back(row);
      }
      fake.SetImportedStatistics(std::string(entity), std::move(rows));
    }
  } catch (const std::exception &e) {
    problem = std::string(path) + ": " + e.what();
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // Block the signals before any thread starts so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit this mask, so it has to be set before Start. A signal that arrives while the
  // flags are read stays pending and ends the sigwait below at once.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::uint16_t port = 0;
  std::int64_t step = 300;
  fakeha::FakeHomeAssistant fake;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Takes the next argument and moves `i` past it, so the loop does not read a value as a flag.
    // It must be called at most once per flag.
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    // Handled before value() is called, as this flag has none and would otherwise swallow the
    // argument after it.
    if (flag == "--gzip") {
      fake.SetGzip(true);
      continue;
    }
    const char *v = value();
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // is still valid while usage prints it.
    if (v == nullptr)
      return usage(("missing value for " + std::string(flag)).c_str());
    std::string_view text = v;
    if (flag == "--port") {
      if (!parseNumber(text, port))
        return usage("--port needs a number from 0 to 65535");
    } else if (flag == "--token") {
      fake.SetToken(std::string(text));
    } else if (flag == "--step-seconds") {
      if (!parseNumber(text, step) || step <= 0)
        return usage("--step-seconds needs a positive number");
    } else if (flag == "--delay-ms") {
      std::int64_t ms = 0;
      if (!parseNumber(text, ms) || ms < 0)
        return usage("--delay-ms needs a number");
      fake.SetDelay(ms * ktime::kMillisecond);
    } else if (flag == "--redirects") {
      int n = 0;
      if (!parseNumber(text, n) || n < 0)
        return usage("--redirects needs a number");
      fake.SetRedirects(n);
    } else if (flag == "--keep-days") {
      int n = 0;
      if (!parseNumber(text, n) || n < 0)
        return usage("--keep-days needs a number");
      fake.SetKeepDays(n);
    } else if (flag == "--ws-fault") {
      auto f = fakeha::WebSocketFaultFromName(text);
      if (!f)
        return usage(("unknown WebSocket fault " + std::string(text)).c_str());
      fake.SetWebSocketFault(*f);
    } else if (flag == "--fault") {
      int n = 0;
      // The prefix "redirects-" is 10 characters long, so "redirects-3" gives 3 and acts like
      // --redirects 3. If the rest is not a number, the whole name goes on to FaultFromName.
      if (text.starts_with("redirects-") && parseNumber(text.substr(10), n) && n >= 0) {
        fake.SetRedirects(n);
      } else if (auto f = fakeha::FaultFromName(text)) {
        fake.SetFault(*f);
      } else {
        return usage(("unknown fault " + std::string(text)).c_str());
      }
    } else if (flag == "--entity") {
      // ID or ID=ATTRIBUTES (a JSON object): an entity GET /api/states lists.
      const std::size_t eq = text.find('=');
      const std::string id(text.substr(0, eq));
      fake.SetAttributes(id, eq == std::string_view::npos ? std::string()
                                                          : std::string(text.substr(eq + 1)));
    } else if (flag == "--log") {
      fake.SetLogFile(std::string(text));
    } else if (flag == "--rows") {
      // The file is loaded as soon as its flag is met, so a bad file ends the program before it
      // listens.
      if (std::string problem; !loadRows(v, fake, problem))
        return usage(problem.c_str());
    } else if (flag == "--statistics") {
      if (std::string problem; !loadStatistics(v, fake, problem))
        return usage(problem.c_str());
    } else if (flag == "--path-prefix") {
      fake.SetPathPrefix(std::string(text));
    } else {
      return usage(("unknown flag " + std::string(flag)).c_str());
    }
  }
  // Set after the loop, so that --step-seconds counts wherever it stands among the flags.
  fake.SetGenerator(fakeha::SyntheticGenerator(step));

  // A failure to start exits with 1, unlike the 2 for bad flags.
  if (auto s = fake.Start(port); !s) {
    std::cerr << s.error().message() << "\n";
    return 1;
  }
  // The port is asked from the fake rather than taken from the flag, as the flag may be 0.
  std::printf("PORT=%u\n", static_cast<unsigned>(fake.port()));
  // Standard output on a pipe is buffered, and the program blocks next; without the flush a parent
  // would wait for the line until the program ends.
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  fake.Stop();
  return 0;
}
