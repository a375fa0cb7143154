#include "test_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

namespace tamber::gtk {

namespace {

// Starts `argv` with its output discarded; `close_in_child` is a descriptor
// of ours the child must not hold open.
pid_t start(std::vector<std::string> argv, int close_in_child = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (close_in_child >= 0) close(close_in_child);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  dup2(devnull, STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Reads the line a child writes to the pipe it was handed, e.g. Xvfb's
// display number or dbus-daemon's address.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  close(fd);
  return line;
}

constexpr const char* kRunMarker = "TAMBER_TEST_RUN";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Live processes outside this process's own tree whose environment carries
// `marker`: what this program started and what then left the tree, as a
// daemon does. Children still ours end with the program.
std::vector<std::pair<pid_t, std::string>> detached_marked(const std::string& marker) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == getpid()) continue;
    const std::string env = read_file(entry.path() / "environ");
    if (env.find(std::string(1, '\0') + marker + '\0') == std::string::npos &&
        !env.starts_with(marker + '\0')) {
      continue;
    }
    // Walk up the parents: under us means not detached.
    bool ours = false;
    std::string pid = name;
    std::string command;
    for (int depth = 0; depth < 64 && !ours; ++depth) {
      const std::string stat = read_file("/proc/" + pid + "/stat");
      const auto close_paren = stat.rfind(')');
      if (stat.empty() || close_paren == std::string::npos) break;
      if (depth == 0) {
        if (stat[close_paren + 2] == 'Z') break;
        command = stat.substr(stat.find('(') + 1, close_paren - stat.find('(') - 1);
      }
      std::istringstream rest(stat.substr(close_paren + 2));
      std::string state;
      std::string parent;
      rest >> state >> parent;
      if (std::stoi(parent) == getpid()) ours = true;
      if (parent == "0" || parent == "1") break;
      pid = parent;
    }
    if (!ours && !command.empty()) found.emplace_back(std::stoi(name), command);
  }
  return found;
}

}  // namespace

void TestDisplay::SetUp() {
  std::string home_template = "/tmp/" + options_.home_prefix + "-XXXXXX";
  ASSERT_NE(mkdtemp(home_template.data()), nullptr);
  home_ = home_template;
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  marker_ = std::string(kRunMarker) + "=" + home_;
  setenv(kRunMarker, home_.c_str(), 1);

  // A session bus of our own. Without one GLib starts a bus for the display
  // by itself, the web view asks it for the accessibility bus, and those
  // daemons outlive the test; ending this bus ends what it started.
  int bus_fds[2];
  ASSERT_EQ(pipe(bus_fds), 0);
  bus_ = start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                "--print-address=" + std::to_string(bus_fds[1])},
               bus_fds[0]);
  close(bus_fds[1]);
  const std::string bus_address = read_line(bus_fds[0]);
  ASSERT_FALSE(bus_address.empty()) << "dbus-daemon did not start";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // -noreset: the probes below connect and leave, and a server that resets
  // when its last client leaves drops whoever connects during the reset.
  xvfb_ = start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset"},
                fds[0]);
  close(fds[1]);
  const std::string number = read_line(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  if (options_.window_manager) {
    window_manager_ = start({"openbox", "--sm-disable"});
    // The manager is there once it has claimed the root window.
    bool managed = false;
    for (int i = 0; i < 100 && !managed; ++i) {
      managed = std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(managed) << "openbox did not start";
  }
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
}

void TestDisplay::TearDown() {
  for (pid_t pid : {window_manager_, bus_, xvfb_}) {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // What the bus started notices it has gone and ends, a chain of three
  // daemons for the accessibility bus, each woken in turn; on a loaded
  // machine that took over five seconds. Whatever is still there after
  // twenty was left running.
  std::vector<std::pair<pid_t, std::string>> left;
  if (!marker_.empty()) {
    for (int i = 0; i < 200; ++i) {
      left = detached_marked(marker_);
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::error_code ignored;
  if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  for (const auto& [pid, command] : left) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "left running after the tests: " << command << " (" << pid << ")";
  }
}

WindowOptions test_window(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = "index.html";
  o.title = "test";
  o.width = 300;
  o.height = 200;
  o.min_width = 200;
  o.min_height = 100;
  o.navigation_filter = [](std::string_view) { return true; };
  return o;
}

WebKitWebView* view_of(WindowShell& shell, const std::string& label) {
  auto handle = shell.native_handle(label);
  if (!handle) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(handle->value));
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    WebKitWebView* view;
    std::optional<std::string> text;
  } outcome{view, std::nullopt};
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(out->view, result, &error);
        if (value == nullptr) {
          out->text = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        out->text = json ? json : "undefined";
        g_free(json);
        g_object_unref(value);
      },
      &outcome);
  if (!pump_until([&] { return outcome.text.has_value(); })) return "error: no answer";
  return *outcome.text;
}

bool loaded(WebKitWebView* view, const std::string& uri) {
  const char* now = webkit_web_view_get_uri(view);
  return !webkit_web_view_is_loading(view) && now != nullptr && uri == now;
}

int run_while_pumping(const std::string& command) {
  auto status = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
  pump_until([&] { return status.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(60));
  return status.get();
}

}  // namespace tamber::gtk
