#include "platform/page_origins.h"

#include "base/bundle_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace merivane {
namespace {

const std::vector<std::string> kDashboard = {"http://127.0.0.1:9222", "http://localhost:9222"};

struct Reach {
  const char* address;
  bool reached;
};

// The addresses a page in a dashboard window tries, and whether they go out.
const Reach kReach[] = {
    {"http://127.0.0.1:9222/", true},
    {"http://127.0.0.1:9222/api/clients?q=1#x", true},
    {"HTTP://127.0.0.1:9222/clients", true},
    {"http://localhost:9222/static/app.css", true},
    {"http://LOCALHOST:09222/x", true},
    {"ws://127.0.0.1:9222/live", true},
    {"merivane-app://app/index.html", true},
    // Another port, another scheme, another host, the default port.
    {"http://127.0.0.1:8081/x?page=notes", false},
    {"https://127.0.0.1:9222/", false},
    {"wss://127.0.0.1:9222/", false},
    {"http://127.0.0.2:9222/", false},
    {"http://127.0.0.1/", false},
    {"http://[::1]:9222/", false},
    {"https://collector.example/beacon", false},
    // What looks like the dashboard but is not.
    {"http://127.0.0.1:9222@evil.example/", false},
    {"http://127.0.0.1:9222.evil.example/", false},
    {"http://127.0.0.1:92220/", false},
    {"http://evil.example/http://127.0.0.1:9222/", false},
    {"http://127.0.0.1%2e:9222/", false},
    {"merivane-app://other/index.html", false},
    // Not web addresses at all.
    {"file:///etc/passwd", false},
    {"mailto:office@example.org", false},
    {"javascript:alert(1)", false},
    {"", false},
};

TEST(PageOrigins, OnlyTheDashboardAndTheAppPagesAreReached) {
  for (const auto& c : kReach) EXPECT_EQ(page_may_reach(c.address, kDashboard), c.reached) << c.address;
  // Nothing named: the application's pages only.
  EXPECT_TRUE(page_may_reach("merivane-app://app/index.html", {}));
  EXPECT_FALSE(page_may_reach("http://127.0.0.1:9222/", {}));
}

TEST(PageOrigins, OriginsAreComparedInOneForm) {
  struct Case {
    const char* address;
    std::optional<std::string> origin;
  };
  for (const auto& c : {Case{"HTTPS://Api.Example.org:443/v1", "https://api.example.org"},
                        Case{"http://user:pw@host.example:8080/", "http://host.example:8080"},
                        Case{"ws://h:80", "ws://h"}, Case{"http://[::1]:9222/", "http://[::1]:9222"},
                        Case{"http://h:99999/", std::nullopt}, Case{"http://h:8a/", std::nullopt},
                        Case{"http:///x", std::nullopt}, Case{"http:h/", std::nullopt},
                        Case{"ftp://h/", std::nullopt}, Case{"data:text/html,x", std::nullopt}}) {
    EXPECT_EQ(web_origin(c.address), c.origin) << c.address;
  }
}

TEST(PageOrigins, TheBuildSettingTakesOriginsOnly) {
  std::vector<std::string> rejected;
  auto list = parse_origin_list(" https://api.example.org;http://127.0.0.1:8080/  wss://live.example.org:443\n"
                                "https://api.example.org ftp://x https://x.example/path http://a@b.example",
                                &rejected);
  EXPECT_EQ(list, (std::vector<std::string>{"https://api.example.org", "http://127.0.0.1:8080",
                                            "wss://live.example.org"}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"ftp://x", "https://x.example/path", "http://a@b.example"}));
  EXPECT_TRUE(parse_origin_list("").empty());
  EXPECT_TRUE(parse_origin_list(" ; ;").empty());
}

// The content-blocker rules, read the way WebKit applies them: the last
// matching rule wins, and a request is blocked unless an
// ignore-previous-rules rule after the block matches it.
bool rules_let_through(const std::string& rules_json, const std::string& url) {
  bool blocked = false;
  for (const auto& rule : nlohmann::json::parse(rules_json)) {
    std::regex filter(rule["trigger"]["url-filter"].get<std::string>(), std::regex::ECMAScript);
    if (!std::regex_search(url, filter)) continue;
    std::string type = rule["action"]["type"];
    if (type == "block") blocked = true;
    if (type == "ignore-previous-rules") blocked = false;
  }
  return !blocked;
}

TEST(PageOrigins, TheContentBlockerAgreesWithTheRuleOnWebKitsAddresses) {
  std::string rules = content_blocker_rules(kDashboard);
  // WebKit matches addresses in their canonical form: scheme and host in
  // lower case, default port dropped, a path that begins with "/".
  for (const char* url :
       {"http://127.0.0.1:9222/", "http://127.0.0.1:9222/api/clients?q=1#x", "http://localhost:9222/static/app.css",
        "ws://127.0.0.1:9222/live", "ws://localhost:9222/", "merivane-app://app/index.html",
        "http://127.0.0.1:8081/x?page=notes", "https://127.0.0.1:9222/", "http://127.0.0.2:9222/",
        "http://127.0.0.1/", "https://collector.example/beacon", "http://127.0.0.1:9222@evil.example/",
        "http://127.0.0.1:9222.evil.example/", "http://127.0.0.1:92220/", "http://evil.example/http://127.0.0.1:9222/",
        "merivane-app://other/index.html", "file:///etc/passwd"}) {
    EXPECT_EQ(rules_let_through(rules, url), page_may_reach(url, kDashboard)) << url;
  }
  // Documents the view makes itself are no request to anyone.
  for (const char* url : {"about:blank", "data:text/html,x", "blob:http://127.0.0.1:9222/0b1f"})
    EXPECT_TRUE(rules_let_through(rules, url)) << url;
  // An extra origin from the build, with its web socket.
  std::string extra = content_blocker_rules({"http://127.0.0.1:9222", "https://api.example.org"});
  EXPECT_TRUE(rules_let_through(extra, "https://api.example.org/v1"));
  EXPECT_TRUE(rules_let_through(extra, "wss://api.example.org/socket"));
  EXPECT_FALSE(rules_let_through(extra, "https://api.example.org.evil.example/"));
  EXPECT_FALSE(rules_let_through(extra, "http://api.example.org/v1"));
}

// The product knows its server by the address it listens on. "localhost"
// may resolve to ::1 first, where another account can hold the same port,
// so every spelling of it is an outside address, for the filter too.
TEST(PageOrigins, TheProductsPagesReachTheDashboardByItsAddressOnly) {
  const auto origins = app_identity().page_origins;
  const std::string rules = content_blocker_rules(origins);
  for (Reach r : {Reach{"http://127.0.0.1:9222/clients", true}, Reach{"ws://127.0.0.1:9222/live", true},
                  Reach{"http://localhost:9222/clients", false}, Reach{"ws://localhost:9222/live", false},
                  Reach{"http://LOCALHOST:9222/", false}, Reach{"http://localhost.:9222/", false},
                  Reach{"http://[::1]:9222/", false}}) {
    EXPECT_EQ(page_may_reach(r.address, origins), r.reached) << r.address;
    EXPECT_EQ(rules_let_through(rules, r.address), r.reached) << r.address;
  }
}

}  // namespace
}  // namespace merivane
