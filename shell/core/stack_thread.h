#pragma once

#include <cstddef>
#include <functional>

#include "result.h"

namespace tamber {

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Runs `task` on a new thread with the given stack size and waits for it.
// Fails with the system's reason when the thread cannot be started; the task
// has then not run.
Status run_on_thread_with_stack(std::size_t stack_size, std::function<void()> task);

}  // namespace tamber
