/*
 * Checks that the Home Assistant address, its token and the trusted proxy follow from the
 * configuration and from environment variables. The variables are process-wide state, so each case
 * sets them through a ScopedEnv before it makes the call, with nullptr standing for a variable
 * that is not set. WebSocketURL is checked apart from them, on plain address strings.
 */
#include "kelvara/config/supervisor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kelvara/config/config.hpp"
#include "support/scoped_env.hpp"

namespace kelvara {
namespace {

using testsupport::ScopedEnv;

TEST(WebSocketURL, RestBaseToWebSocket) {
  struct Case {
    const char *base, *want;
  } cases[] = {
      {"http://supervisor/core", "ws://supervisor/core/websocket"},
      {"http://127.0.0.1:4567/core", "ws://127.0.0.1:4567/core/websocket"},
      {"http://homeassistant.local:8123", "ws://homeassistant.local:8123/api/websocket"},
      {"https://ha.example.org", "wss://ha.example.org/api/websocket"},
      {"https://ha.example.org:8443/", "wss://ha.example.org:8443/api/websocket"},
  };
  // A base ending in /core gets /websocket and a bare host gets /api/websocket; a slash already at
  // the end must not be doubled before api.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(WebSocketURL(c.base), c.want);
  }
}

// Through the Supervisor only in an add-on, and only while no address and no
// token of the installation's own are set.
TEST(APIAccess, TheSupervisorsOnlyWhenNothingIsConfigured) {
  ScopedEnv url("KELVARA_SUPERVISOR_URL", nullptr);
  struct Case {
    const char *name, *token, *baseURL, *apiKey, *wantURL, *wantToken;
  } cases[] = {
      {"add-on, nothing configured", "sup", "", "", "http://supervisor/core", "sup"},
      {"add-on, an installation of its own", "sup", "http://ha.lan:8123", "t", "http://ha.lan:8123",
       "t"},
      {"add-on, only a token", "sup", "", "t", "", "t"},
      {"no add-on, nothing configured", nullptr, "", "", "", ""},
      {"an empty token is no add-on", "", "", "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv token("SUPERVISOR_TOKEN", c.token);
    HomeAssistant ha;
    ha.BaseURL = c.baseURL;
    ha.APIKey = c.apiKey;
    // A token alone is enough to turn the Supervisor down: with APIKey "t" and no BaseURL the
    // address stays empty, so "t" is never paired with the Supervisor's address.
    const APIAccess api = apiAccess(ha);
    EXPECT_EQ(api.baseURL, c.wantURL);
    EXPECT_EQ(api.token, c.wantToken);
  }
  ScopedEnv token("SUPERVISOR_TOKEN", "sup");
  // With the token set and nothing configured, this variable's address takes the place of the
  // default one.
  ScopedEnv moved("KELVARA_SUPERVISOR_URL", "http://127.0.0.1:4567/core");
  EXPECT_EQ(apiAccess(HomeAssistant{}).baseURL, "http://127.0.0.1:4567/core");
}

TEST(TrustedProxy, NoneByDefaultTheIngressProxyInAnAddon) {
  struct Case {
    const char *name, *token, *proxy;
    std::optional<std::string> want;
  } cases[] = {
      {"default", nullptr, nullptr, std::nullopt},
      {"named", nullptr, "10.0.0.2", "10.0.0.2"},
      {"add-on", "sup", nullptr, "172.30.32.2"},
      {"add-on, named for a test", "sup", "127.0.0.2", "127.0.0.2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv token("SUPERVISOR_TOKEN", c.token);
    ScopedEnv proxy("KELVARA_TRUSTED_PROXY", c.proxy);
    // A named proxy wins over the add-on's default, and with neither the result is nullopt, not an
    // empty string.
    EXPECT_EQ(TrustedProxy(), c.want);
    EXPECT_EQ(AddonMode(), c.token != nullptr);
  }
}

} // namespace
} // namespace kelvara
