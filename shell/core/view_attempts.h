#pragma once

#include <chrono>
#include <string_view>

namespace tamber {

// A web view that has not come by then is taken as failed: a runtime that
// never answers must not leave a window waiting (and its opener unanswered)
// for ever.
inline constexpr std::chrono::milliseconds view_deadline{30000};

// What the page hears when a widget's view could not be made even after
// asking again; the details are the program's, not the page's.
inline constexpr std::string_view web_view_unavailable_error = "web_view_unavailable";

// Why one request for a view came to nothing.
enum class ViewFault {
  failed,             // an error, or no answer within the deadline
  stale_environment,  // the environment makes no more views (a runtime update)
};

enum class NextTry { again, after_new_environment, give_up };

// How a window keeps asking for its web view, as the runtime's makers
// advise: a failure may pass, so it is asked again once; an environment left
// stale makes no more views, so it is asked once more of a new environment.
// Anything beyond that fails the window. One per run of requests (the first
// view, or a view after the browser went).
class ViewAttempts {
 public:
  NextTry after(ViewFault fault) {
    bool& used = fault == ViewFault::failed ? asked_again_ : renewed_;
    if (gave_up_ || used) {
      gave_up_ = true;
      return NextTry::give_up;
    }
    used = true;
    return fault == ViewFault::failed ? NextTry::again : NextTry::after_new_environment;
  }

 private:
  bool asked_again_ = false;
  bool renewed_ = false;
  bool gave_up_ = false;
};

}  // namespace tamber
