/*
 * Keeps one process-wide TCP link to a broker on the loopback port named by TAMBER_STANDIN_BROKER,
 * and exchanges newline-terminated JSON messages over it. The first caller of broker_version or
 * broker_listen connects under the link's mutex and reads a greeting line, keeping its "version"
 * field. A failed connect is not retried, because the tried flag stays set. broker_listen then
 * starts one detached thread that reads the following lines and posts each JSON object to the UI
 * thread, ending with a synthetic browser_exited event when the socket closes. broker_send
 * serialises a message and writes all of it under the same mutex.
 */
#include "standin_broker.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <thread>

#include "standin.h"

namespace standin {

namespace {

// The socket stays INVALID_SOCKET when the connect or the greeting failed. pending holds bytes
// received after the last complete line, so the listener picks up where the greeting read stopped.
struct Link {
  std::mutex lock;  // one writer at a time
  SOCKET socket = INVALID_SOCKET;
  bool tried = false;
  bool listening = false;
  std::string version;
  std::string pending;  // read past the greeting
};

Link& link() {
  static Link state;
  return state;
}

// Gives 0 when the variable is unset or needs more than 15 characters, so broker_mode is false
// then. atoi also yields 0 for text that is not a number.
int broker_port() {
  char value[16];
  const DWORD length = GetEnvironmentVariableA("TAMBER_STANDIN_BROKER", value, sizeof value);
  return length > 0 && length < sizeof value ? std::atoi(value) : 0;
}

// Reads one line, keeping what follows it in `pending`.
bool read_line(SOCKET socket, std::string& pending, std::string& line) {
  // Each pass first looks for a complete line already buffered, so pending "a\nb" yields line "a"
  // and keeps "b". It blocks in recv only when no full line is buffered, and a closed or failed
  // socket returns false.
  for (;;) {
    const auto end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    char chunk[65536];
    const int got = recv(socket, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    pending.append(chunk, got);
  }
}

void connect_once(Link& l) {
  // Runs at most once per process even when it fails, so later calls see an invalid socket and an
  // empty version.
  if (l.tried) return;
  l.tried = true;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(broker_port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    record("broker.unreachable", {{"error", WSAGetLastError()}});
    closesocket(s);
    return;
  }
  const BOOL on = TRUE;
  // Disables Nagle's algorithm so each short JSON line is sent at once instead of being held back
  // to coalesce with later writes.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  std::string line;
  if (!read_line(s, l.pending, line)) {
    closesocket(s);
    return;
  }
  // Parses without exceptions. A greeting that is not an object, or that lacks a version, leaves
  // the version empty while the socket is still kept.
  auto hello = nlohmann::json::parse(line, nullptr, false);
  l.version = hello.is_object() ? hello.value("version", std::string()) : std::string();
  l.socket = s;
  record("broker.connected", {{"version", l.version}});
}

}  // namespace

bool broker_mode() { return broker_port() > 0; }

std::string broker_version() {
  Link& l = link();
  std::lock_guard<std::mutex> hold(l.lock);
  connect_once(l);
  return l.version;
}

void broker_listen(std::function<void(const nlohmann::json&)> handler) {
  Link& l = link();
  {
    std::lock_guard<std::mutex> hold(l.lock);
    connect_once(l);
    // Only one listener thread is ever started. Without a socket nothing starts and the handler is
    // never called.
    if (l.socket == INVALID_SOCKET || l.listening) return;
    l.listening = true;
  }
  // The thread refers to the static link, which outlives it, and reads without the mutex, which
  // only serialises writers. Lines that are not JSON objects are skipped.
  std::thread([&l, handler = std::move(handler)] {
    std::string line;
    while (read_line(l.socket, l.pending, line)) {
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      post([handler, message = std::move(message)] { handler(message); });
    }
    // The broker went away: to the program that is its browser dying.
    post([handler] { handler({{"ev", "browser_exited"}, {"link_lost", true}}); });
  }).detach();
}

bool broker_send(const nlohmann::json& message) {
  Link& l = link();
  // Invalid UTF-8 is replaced instead of throwing, and the newline is the framing the reader
  // splits on.
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> hold(l.lock);
  if (l.socket == INVALID_SOCKET) return false;
  // Loops because send may write only part of the line; any error returns false.
  for (std::size_t sent = 0; sent < line.size();) {
    const int wrote = send(l.socket, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string base64(const std::string& bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each three input bytes become four digits of six bits; for example, 5 bytes give one full
  // group here and a two-byte tail below, 8 characters in all.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
  }
  // One leftover byte yields two digits and "=="; two leftover bytes yield three digits and one
  // "=".
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {digits[n >> 18], digits[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {digits[n >> 18], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace standin
