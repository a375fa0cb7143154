#pragma once

// How Api's handlers reach storage and answer later; shared by the files
// that make up Api, not part of its interface.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "service/api.h"

namespace tamber::service {

// One request's reply, given at most once and with the CORS grant: a call
// past its deadline is answered then, and what it finally returns is only
// taken into memory.
class Api::Answer {
 public:
  Answer(const Api& api, Reply reply, std::string origin)
      : api_(api), reply_(std::move(reply)), origin_(std::move(origin)) {}

  void send(Response response) {
    if (!reply_) return;
    api_.add_cors(origin_, response);
    Reply reply = std::move(reply_);
    reply_ = nullptr;
    reply(std::move(response));
  }

 private:
  const Api& api_;
  Reply reply_;
  std::string origin_;
};

inline Api::AnswerPtr Api::Later::take() {
  if (!answer) answer = std::make_shared<Answer>(*api, std::move(reply), *origin);
  return answer;
}

template <class Work, class Then>
void Api::call(AnswerPtr answer, Work work, Then then, std::optional<Response> overdue) {
  using Out = std::invoke_result_t<Work&, Storage&>;
  auto result = std::make_shared<std::optional<Out>>();
  StorageRunner::Then on_overdue;
  if (answer) {
    on_overdue = [answer, late = overdue ? std::move(*overdue)
                                         : error_response(std::string(kStorageUnavailable))] {
      answer->send(late);
    };
  }
  storage_->run(
      [result, work = std::move(work)](Storage& storage) mutable -> Status {
        result->emplace(work(storage));
        if (!**result) return fail((*result)->error());
        return ok();
      },
      [this, result, then = std::move(then)]() mutable {
        // Only a success: a call that keeps failing the same way must not
        // set off the next read again and again.
        bool reached = static_cast<bool>(**result);
        then(std::move(**result));
        if (reached) contacted();
      },
      std::move(on_overdue));
}

}  // namespace tamber::service
