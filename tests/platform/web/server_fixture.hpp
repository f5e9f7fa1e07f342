// The test server: an App with a route table shaped like the dashboard's,
// served on 127.0.0.1 on a thread of its own, and the raw-socket client's
// helpers around it.
#pragma once

#include "platform/web/web.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "platform/time/instant.hpp"
#include "platform/web/raw_client.hpp"

namespace webtest {

namespace fs = std::filesystem;

constexpr const char *kPlain = "text/plain; charset=utf-8";
constexpr const char *kHtml = "text/html; charset=utf-8";

// `extra` is pasted in ahead of the closing header, so it must be whole header lines, each ending
// in CRLF, as in get("GET", "/cookie", "Cookie: a=1\r\n"). The request asks for the connection to
// be closed, so it can only be the last one sent on a connection.
inline std::string get(std::string_view method, std::string_view target,
                       std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "Connection: close\r\n\r\n";
}

// An App with a route table shaped like the dashboard's, served on a thread.
class ServerTest : public ::testing::Test {
protected:
  // Builds the file tree and the route table but leaves the server stopped; a test calls start()
  // itself and can change files or the clock before that.
  void SetUp() override {
    char pattern[] = "/tmp/web-server-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "assets" / "css");
    fs::create_directories(root_ / "assets" / "withindex");
    write(root_ / "secret.txt", "SECRET");
    write(root_ / "assets" / "app.css", "body{color:red}");
    write(root_ / "assets" / "chart.js", std::string(200 * 1024, 'x'));
    write(root_ / "assets" / "withindex" / "index.html", "<p>index</p>");
    // Both links lead from the served folder to secret.txt one level above it, so a server that
    // followed them would find a real file to send.
    fs::create_directory_symlink(root_, root_ / "assets" / "up");
    fs::create_symlink(root_ / "secret.txt", root_ / "assets" / "secret.css");

    app_.Static("/assets", (root_ / "assets").string());
    app_.Handle({"GET", "HEAD"}, "/", [](web::Context &c) -> base::Status {
      c.AddHeader("Set-Cookie", "a=1; path=/");
      c.Html("<p>root</p>");
      return {};
    });
    app_.Handle({"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"},
                "/admin", [](web::Context &c) -> base::Status {
                  c.Text(200, "admin " + std::string(c.Method()) + " " + std::string(c.Path()));
                  return {};
                });
    app_.Handle({"GET"}, "/assets/late", [](web::Context &c) -> base::Status {
      c.Text(200, "late route");
      return {};
    });
    app_.Handle({"GET"}, "/assets/app.css", [](web::Context &c) -> base::Status {
      c.Text(200, "shadowed by the static file");
      return {};
    });
    app_.HandleBelow({"GET"}, "/tree", [](web::Context &c) -> base::Status {
      c.Text(200, "tree " + std::string(c.Path()));
      return {};
    });
    // Leaves a cookie and part of a page behind before failing, so a test can tell whether any of
    // it reaches the client.
    app_.Handle({"GET"}, "/fails", [](web::Context &c) -> base::Status {
      c.AddHeader("Set-Cookie", "leak=1");
      c.Html("<html>half a page");
      return base::Fail("template \"index\" failed: <boom>");
    });
    app_.Handle({"GET"}, "/throws",
                [](web::Context &) -> base::Status { throw std::runtime_error("secret detail"); });
    app_.Handle({"POST"}, "/form", [](web::Context &c) -> base::Status {
      c.Text(200, c.FormValue(c.Header("X-Field")));
      return {};
    });
    app_.Handle({"POST"}, "/size", [](web::Context &c) -> base::Status {
      c.Text(200, std::to_string(c.FormValue("x").size()));
      return {};
    });
    app_.Handle({"GET"}, "/cookie", [](web::Context &c) -> base::Status {
      c.Text(200, "[" + c.Cookie("admin_username") + "]");
      return {};
    });
    app_.Handle({"GET"}, "/headers", [](web::Context &c) -> base::Status {
      c.AddHeader("Set-Cookie", "x=1\r\nInjected: yes");
      c.AddHeader("Set-Cookie", "y=2\n\nbody");
      c.AddHeader("Bad Name", "v");
      c.AddHeader("Bad\r\nName", "v");
      c.AddHeader("X-Tab", "a\tb\x7f");
      c.Redirect(307, "./\r\nLocation: http://evil/");
      return {};
    });
    // Counts itself in under mu_, then parks until release(). wait_for gives up the lock while it
    // waits, which lets release() take it, and the ten-second bound ends the handler even if no
    // one releases it.
    app_.Handle({"GET"}, "/slow", [this](web::Context &c) -> base::Status {
      std::unique_lock lock(mu_);
      ++blocked_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      c.Text(200, "slow done");
      return {};
    });
  }

  // Handlers parked in /slow are let go first, or join() could wait on them for up to ten seconds.
  // The server thread writes served_, so it is read only after the join. A test that has already
  // joined the thread skips this block.
  void TearDown() override {
    release();
    if (server_.joinable()) {
      app_.Stop();
      server_.join();
      EXPECT_TRUE(served_) << served_.error().message();
    }
    fs::remove_all(root_);
  }

  // Port "0" has the system pick a free port; its number is stored before the thread starts, so
  // exchange() can use it once this returns.
  void start() {
    auto bound = app_.Bind("0", "127.0.0.1");
    ASSERT_TRUE(bound) << bound.error().message();
    port_ = *bound;
    server_ = std::thread([this] { served_ = app_.Serve(); });
  }

  std::optional<Reply> exchange(std::string_view request, bool head = false) {
    return Exchange(port_, request, head);
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed by the time this returns.
  static void write(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path root_;
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread server_;
  base::Status served_;

  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

} // namespace webtest
