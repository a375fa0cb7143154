// The per-client and service-wide budgets a request draws on.
#include "service/api.h"

#include <string>

#include "service/client_key.h"

namespace tamber::service {
namespace {

Response rate_limited(int wait) {
  Response r = error_response("rate_limited");
  r.set("Retry-After", std::to_string(wait));
  return r;
}

}  // namespace

std::optional<Response> Api::limited(const Route& route, const Request& request) {
  const bool enroll = route.limit == Limit::enroll;
  if (!limiter_ && !(enroll && enroll_limiter_)) return std::nullopt;
  std::string client = proxies_.client_address(request.client_address, request.forwarded_for);
  // A health checker we were told to trust (the proxy's own probe, never a
  // client it forwards) asks as often as it is set to.
  if (route.limit == Limit::health && proxies_.trusts(client)) return std::nullopt;
  client = client_key(client, options_.ipv6_prefix);
  auto now = clock_.steady_now();
  if (limiter_) {
    if (auto wait = limiter_->admit(client, now)) return rate_limited(*wait);
  }
  if (enroll && enroll_limiter_) {
    if (auto wait = enroll_limiter_->admit(client, now)) return rate_limited(*wait);
  }
  return std::nullopt;
}

// Everyone's enrolments share one budget, so it is drawn only by a request
// that passed every other check and is about to write: junk, and clients
// over their own budget, take nothing from it.
std::optional<Response> Api::enrolment_budget() {
  if (!service_enroll_limiter_) return std::nullopt;
  if (auto wait = service_enroll_limiter_->admit("", clock_.steady_now())) return rate_limited(*wait);
  return std::nullopt;
}

// An enrolment that storage refused made nothing: a made-up invite code
// must not spend everyone's budget either.
void Api::enrolment_refused(const std::string& error) {
  if (!service_enroll_limiter_) return;
  if (error == "invite_unavailable" || error == "room_full" || error == "service_full") {
    service_enroll_limiter_->refund("", clock_.steady_now());
  }
}

}  // namespace tamber::service
