#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "service/clock.h"
#include "service/options.h"
#include "common/result.h"

namespace tamber::service {

// The whole room service: storage, memory, HTTP. Tests start it in-process
// with their own clock; the executable starts it through run_service.
class Service {
 public:
  // Opens the database (creating its folder), loads every room and binds the
  // listening socket, so that port() is known before run().
  static Result<std::unique_ptr<Service>> open(Options options, const Clock& clock);
  ~Service();

  std::uint16_t port() const;
  // Where metrics are served, when they are.
  std::optional<std::uint16_t> metrics_port() const;
  std::string url() const;
  // Serves on the calling thread until stop() or, when asked, SIGINT/SIGTERM.
  void run(bool stop_on_signals = false);
  // Safe from any thread.
  void stop();
  // Runs the periodic upkeep now and waits for it (written polls, expired
  // invites, idle rooms). Safe from any thread while run() serves.
  void maintain_now();
  // Whether this node hears other nodes' changes (always false on SQLite).
  bool listening_for_changes() const;

 private:
  Service();
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The executable's main: parses arguments, prints the ready line to out once
// serving, logs to err, and returns the process exit status.
int run_service(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace tamber::service
