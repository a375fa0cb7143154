#pragma once
// The link to the broker that shows each view in a real Chromium on the
// Linux side (tests/wine/chromium/broker.mjs). Used when the environment
// variable TAMBER_STANDIN_BROKER names the broker's loopback port; without
// it the stand-in follows its scenario as before.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

bool broker_mode();
// Connects once, reads the broker's greeting, and returns the browser's
// version; empty when the broker cannot be reached.
std::string broker_version();
// Starts handing the broker's events to `handler` on the UI thread.
void broker_listen(std::function<void(const nlohmann::json&)> handler);
// Sends one message; false once the link is gone.
bool broker_send(const nlohmann::json& message);

std::string base64(const std::string& bytes);

}  // namespace standin
