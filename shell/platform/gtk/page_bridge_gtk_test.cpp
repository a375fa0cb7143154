// The bridge as a real page meets it: which documents get __SHELL__, and by
// which address a call is judged. Runs on the Xvfb that
// window_shell_gtk_test.cpp starts for this test program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "bridge_js.h"
#include "test_display.h"
#include "web_context_gtk.h"
#include "window_factory.h"
#include "window_shell_gtk.h"

namespace tamber::gtk {
namespace {

using namespace std::chrono_literals;

// A foreign page on a loopback port of its own. It also answers requests
// sent to it as a proxy, which is how a page "reached through
// tamber.localhost" gets here without any name lookup. While held, answers
// wait until release().
class ForeignSite {
 public:
  ForeignSite() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ForeignSite() {
    release();
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // The first line of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::thread([this, client] { answer(client); }).detach();
    }
  }

  void answer(int client) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request.substr(0, request.find("\r\n")));
      changed_.wait_for(lock, 20s, [this] { return !held_; });
    }
    const std::string body = "<!doctype html><title>foreign</title><p>not the page</p>";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> requests_;
};

// Sends everything the web view fetches through the foreign site, so that
// any host name (tamber.localhost included) reaches it.
void proxy_through(WebKitWebView* view, const ForeignSite& site) {
  WebKitWebsiteDataManager* data =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(site.url().c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxy);
  webkit_network_proxy_settings_free(proxy);
}

constexpr const char* kServed = "tamber://localhost/index.html";
constexpr const char* kShellType = "typeof window.__SHELL__";

// The real bridge in a shell that answers every call and keeps it, with a
// foreign site at hand. Its windows navigate anywhere (test_window's filter):
// these tests are about what the bridge does should a foreign page be shown
// after all.
class PageBridge : public ::testing::Test {
 protected:
  ForeignSite site;
  std::vector<CommandCall> calls;
  WebContext web{embedded_assets()};
  GtkWindowShell shell{web, std::string(kBridgeJs),
                       [this](CommandCall call) {
                         call.respond(ok());
                         calls.push_back(std::move(call));
                       }};
};

// A window as the program makes it, with the core's filter for the origin
// this shell serves, refuses the private forms the shell does not serve:
// whatever answers on loopback behind them never gets asked.
TEST(ServedOrigin, TheShellNavigatesOnlyToTheFormItServes) {
  ForeignSite site;
  WebContext web{embedded_assets()};
  GtkWindowShell shell{web, std::string(kBridgeJs), [](CommandCall call) { call.respond(ok()); }};
  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_EQ(s.served_origin(), "tamber://localhost");
    WindowOptions program = test_window("main");
    program.navigation_filter = window_options(Settings{"http://127.0.0.1:8080"}, std::nullopt, s.served_origin())
                                    .navigation_filter;
    if (auto made = s.create_window(std::move(program)); !made) return made;
    WebKitWebView* view = view_of(s, "main");
    if (view == nullptr) return fail("no view");
    EXPECT_TRUE(pump_until([&] { return loaded(view, kServed); }));
    proxy_through(view, site);
    const std::string refused[] = {"http://tamber.localhost/", "https://tamber.localhost/index.html",
                                   "tamber://tamber.localhost/index.html", site.url()};
    for (const std::string& page : refused) {
      // As the page itself would go there.
      evaluate(view, "location.href = '" + page + "'; 0");
      pump_until([] { return false; }, 300ms);
      EXPECT_TRUE(loaded(view, kServed)) << page;
      EXPECT_EQ(evaluate(view, kShellType), "\"object\"") << page;
    }
    // The engine may open a connection ahead of a navigation; no document
    // is ever asked for.
    for (const std::string& line : site.requests()) EXPECT_TRUE(line.starts_with("CONNECT ")) << line;
    // The served form itself still loads.
    webkit_web_view_load_uri(view, "tamber://localhost/index.html#again");
    EXPECT_TRUE(pump_until([&] { return loaded(view, "tamber://localhost/index.html#again"); }));
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

TEST_F(PageBridge, OnlyTheServedOriginGetsTheBridge) {
  Status ran = shell.run([&](WindowShell& s) -> Status {
    if (auto made = s.create_window(test_window("main")); !made) return made;
    WebKitWebView* view = view_of(s, "main");
    EXPECT_NE(view, nullptr);
    if (view == nullptr) return fail("no view");
    EXPECT_TRUE(pump_until([&] { return loaded(view, kServed); }));
    EXPECT_EQ(evaluate(view, kShellType), "\"object\"");

    const std::string foreign_pages[] = {site.url(),
                                         "http://tamber.localhost:" + std::to_string(site.port()) + "/"};
    proxy_through(view, site);
    for (const std::string& page : foreign_pages) {
      webkit_web_view_load_uri(view, page.c_str());
      EXPECT_TRUE(pump_until([&] { return loaded(view, page); })) << page;
      EXPECT_EQ(evaluate(view, "document.title"), "\"foreign\"") << page;
      EXPECT_EQ(evaluate(view, kShellType), "\"undefined\"") << page;
      // Posting to the channel straight away is judged as a remote page.
      calls.clear();
      evaluate(view,
               "window.webkit.messageHandlers.tamber.postMessage("
               "{cmd: 'set_pin', args: '{\"pinned\":true}'}); 0");
      EXPECT_TRUE(pump_until([&] { return !calls.empty(); })) << page;
      if (!calls.empty()) EXPECT_EQ(calls.front().page_url, "") << page;
    }
    const auto seen = site.requests();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
      return line.starts_with("GET http://tamber.localhost:");
    })) << "the tamber.localhost page came from the foreign site";

    // Back on the served page the bridge is there again.
    webkit_web_view_load_uri(view, kServed);
    EXPECT_TRUE(pump_until([&] { return loaded(view, kServed); }));
    EXPECT_EQ(evaluate(view, kShellType), "\"object\"");
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

TEST_F(PageBridge, ACallDuringANavigationAwayIsJudgedByTheCommittedPage) {
  Status ran = shell.run([&](WindowShell& s) -> Status {
    if (auto made = s.create_window(test_window("main")); !made) return made;
    WebKitWebView* view = view_of(s, "main");
    if (view == nullptr) return fail("no view");
    EXPECT_TRUE(pump_until([&] { return loaded(view, kServed); }));

    // A load to one of the private forms this backend does not serve: any
    // process on that port would answer it.
    proxy_through(view, site);
    site.hold();
    const std::string away = "http://tamber.localhost:" + std::to_string(site.port()) + "/away";
    webkit_web_view_load_uri(view, away.c_str());
    EXPECT_TRUE(pump_until([&] { return !site.requests().empty(); }));
    const char* pending = webkit_web_view_get_uri(view);
    EXPECT_EQ(pending ? std::string(pending) : "", away) << "the view already names the pending page";

    evaluate(view, "__SHELL__.core.invoke('set_pin', {pinned: true}); 0");
    EXPECT_TRUE(pump_until([&] { return !calls.empty(); }));
    if (!calls.empty()) EXPECT_EQ(calls.front().page_url, kServed);

    // Once the other page is in, a message from it counts as remote.
    site.release();
    EXPECT_TRUE(pump_until([&] { return loaded(view, away); }));
    calls.clear();
    evaluate(view,
             "window.webkit.messageHandlers.tamber.postMessage("
             "{cmd: 'minimize', args: '{}'}); 0");
    EXPECT_TRUE(pump_until([&] { return !calls.empty(); }));
    if (!calls.empty()) EXPECT_EQ(calls.front().page_url, "");
    return s.queue_close("main");
  });
  EXPECT_TRUE(ran.has_value()) << ran.error();
}

}  // namespace
}  // namespace tamber::gtk
