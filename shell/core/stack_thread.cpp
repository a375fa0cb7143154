#include "stack_thread.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <pthread.h>

namespace tamber {
namespace {

void* thread_main(void* argument) {
  (*static_cast<std::function<void()>*>(argument))();
  return nullptr;
}

std::string reason(int error) { return std::strerror(error); }

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> task) {
#ifdef _WIN32
  // Windows takes a thread's stack size in 32 bits; a larger request would be
  // cut short silently and the thread started with some other stack.
  if (stack_size > UINT_MAX) return fail(reason(EINVAL));
#endif
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(reason(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_main, &task);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(reason(rc));
  if (int joined = pthread_join(thread, nullptr); joined != 0) return fail(reason(joined));
  return ok();
}

}  // namespace tamber
