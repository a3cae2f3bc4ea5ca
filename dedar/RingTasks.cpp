#include "dedar/RingTasks.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "dedar/FileLimit.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEDAR_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define DEDAR_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DEDAR_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define DEDAR_TSAN 1
#endif
#if DEDAR_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if DEDAR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace dedar {

namespace {

// Touched pages only are committed; the sanitizers' frames are several times larger.
#if DEDAR_ASAN || DEDAR_TSAN
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 1 << 20;
#endif

thread_local RingTasks* t_current = nullptr;

// swapcontext, made of its two halves: AddressSanitizer warns on standard error at the
// first swapcontext of a process, while the stack switches are announced to it anyway.
// ThreadSanitizer follows the switch from here, so that this frame's entry and exit
// fall on the same task.
void switchContext(ucontext_t& from, const ucontext_t& to, [[maybe_unused]] void* tsanFiber) {
  volatile bool resumed = false;
  getcontext(&from);
  if (!resumed) {
    resumed = true;
#if DEDAR_TSAN
    __tsan_switch_to_fiber(tsanFiber, 0);
#endif
    setcontext(&to);
  }
}

// What a thread_local holds outside tasks.
std::unordered_map<const void*, std::shared_ptr<void>>& threadLocals() {
  thread_local std::unordered_map<const void*, std::shared_ptr<void>> locals;
  return locals;
}

}  // namespace

struct RingTasks::Context {
  ucontext_t context{};
#if DEDAR_ASAN
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
#endif
#if DEDAR_TSAN
  void* fiber = nullptr;
#endif
};

namespace {

void* tsanFiber([[maybe_unused]] const RingTasks::Context& context) {
#if DEDAR_TSAN
  return context.fiber;
#else
  return nullptr;
#endif
}

}  // namespace

struct RingTasks::Task {
  explicit Task(std::function<void()> work) : work(std::move(work)) {
    const long page = sysconf(_SC_PAGESIZE);
    mapped = kStackSize + static_cast<size_t>(page);
    void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                        -1, 0);
    if (memory == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "no stack for a ring task");
    base = static_cast<char*>(memory);
    mprotect(base, static_cast<size_t>(page), PROT_NONE);  // an overflow faults instead of overwriting
    stack = base + page;
#if DEDAR_TSAN
    context.fiber = __tsan_create_fiber(0);
#endif
  }
  ~Task() {
#if DEDAR_TSAN
    __tsan_destroy_fiber(context.fiber);
#endif
#if DEDAR_ASAN
    // The task's last frames never returned: their marks must not outlive the stack, or
    // whatever is mapped here next looks out of bounds.
    __asan_unpoison_memory_region(stack, kStackSize);
#endif
    munmap(base, mapped);
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  std::function<void()> work;
  Context context;
  char* base = nullptr;
  char* stack = nullptr;
  size_t mapped = 0;
  bool started = false;
  bool ended = false;
  // While suspended: what it waits for.
  int fd = -1;
  short events = 0;
  short revents = 0;
  Deadline deadline{};
  std::unordered_map<const void*, std::shared_ptr<void>> locals;
#if DEDAR_ASAN
  void* fakeStack = nullptr;
#endif
};

RingTasks::RingTasks() : context_(std::make_unique<Context>()) {}

RingTasks::~RingTasks() = default;

RingTasks* RingTasks::current() { return t_current && t_current->running_ ? t_current : nullptr; }

void RingTasks::add(std::function<void()> task) {
  tasks_.push_back(std::make_unique<Task>(std::move(task)));
  ready_.push_back(tasks_.back().get());
}

void RingTasks::run() {
  RingTasks* outer = t_current;
  t_current = this;
#if DEDAR_TSAN
  context_->fiber = __tsan_get_current_fiber();
#endif
  while (!tasks_.empty()) {
    while (!ready_.empty()) {
      Task* task = ready_.front();
      ready_.pop_front();
      resume(*task);
    }
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](const auto& task) { return task->ended; }),
                 tasks_.end());
    if (!tasks_.empty()) pollWaiting();
  }
  t_current = outer;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void RingTasks::resume(Task& task) {
  if (!task.started) {
    task.started = true;
    getcontext(&task.context.context);
    task.context.context.uc_stack.ss_sp = task.stack;
    task.context.context.uc_stack.ss_size = kStackSize;
    task.context.context.uc_link = nullptr;
    // makecontext passes ints: the object's address goes in two halves.
    const auto self = reinterpret_cast<uintptr_t>(this);
    makecontext(&task.context.context, reinterpret_cast<void (*)()>(&RingTasks::enter), 2,
                static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
  }
  running_ = &task;
#if DEDAR_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, task.stack, kStackSize);
#endif
  switchContext(context_->context, task.context.context, tsanFiber(task.context));
#if DEDAR_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  running_ = nullptr;
}

void RingTasks::enter(unsigned high, unsigned low) {
  auto* self = reinterpret_cast<RingTasks*>((static_cast<uintptr_t>(high) << 32) | low);
  Task& task = *self->running_;
#if DEDAR_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->context_->stackBottom, &self->context_->stackSize);
#endif
  try {
    task.work();
  } catch (...) {
    if (!self->failure_) self->failure_ = std::current_exception();
  }
  task.work = nullptr;  // what it captured goes now, on its own stack
  task.ended = true;
#if DEDAR_ASAN
  __sanitizer_start_switch_fiber(nullptr, self->context_->stackBottom, self->context_->stackSize);
#endif
#if DEDAR_TSAN
  __tsan_switch_to_fiber(self->context_->fiber, 0);
#endif
  setcontext(&self->context_->context);
}

short RingTasks::suspend(int fd, short events, Deadline deadline) {
  Task& task = *running_;
  task.fd = fd;
  task.events = events;
  task.revents = 0;
  task.deadline = deadline;
#if DEDAR_ASAN
  __sanitizer_start_switch_fiber(&task.fakeStack, context_->stackBottom, context_->stackSize);
#endif
  switchContext(task.context.context, context_->context, tsanFiber(*context_));
#if DEDAR_ASAN
  __sanitizer_finish_switch_fiber(task.fakeStack, &context_->stackBottom, &context_->stackSize);
#endif
  return task.revents;
}

void RingTasks::pollWaiting() {
  auto& entries = entries_;
  entries.clear();
  Deadline first = Deadline::max();
  for (const auto& task : tasks_) {
    first = std::min(first, task->deadline);
    if (task->fd >= 0) entries.push_back(pollfd{task->fd, task->events, 0});
  }
  const auto now = std::chrono::steady_clock::now();
  // Rounded up, so a wait never ends just before its deadline and spins.
  const auto left = first <= now ? std::chrono::milliseconds(0)
                                 : std::chrono::ceil<std::chrono::milliseconds>(first - now);
  const int millis = static_cast<int>(std::min<int64_t>(left.count(), 24 * 3600 * 1000));
  int ready = ::poll(entries.data(), entries.size(), millis);
  if (ready < 0 && errno != EINTR) {
    // Not for want of a reply: the waits end at their deadlines instead.
    spdlog::warn("Waiting for the rings' sockets failed: {}", std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(millis, 10)));
  }
  const auto after = std::chrono::steady_clock::now();
  size_t entry = 0;
  for (const auto& owned : tasks_) {
    Task* task = owned.get();
    short revents = 0;
    if (task->fd >= 0) revents = ready > 0 ? entries[entry++].revents : 0;
    if (revents != 0 || after >= task->deadline) {
      task->revents = revents;
      task->fd = -1;
      task->deadline = Deadline::max();
      ready_.push_back(task);
    }
  }
}

short RingTasks::waitFor(int fd, short events, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(0));
  // Exception handling keeps its state per thread: a task steps aside only outside it.
  RingTasks* tasks = current();
  if (tasks && !std::current_exception() && std::uncaught_exceptions() == 0) return tasks->suspend(fd, events, deadline);
  pollfd entry{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000)));
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

void RingTasks::sleepFor(std::chrono::steady_clock::duration duration) {
  RingTasks* tasks = current();
  if (!tasks || std::current_exception() || std::uncaught_exceptions() != 0) return std::this_thread::sleep_for(duration);
  tasks->suspend(-1, 0, std::chrono::steady_clock::now() + duration);
}

void* RingTasks::localSlot(const void* key, std::shared_ptr<void> (*make)()) {
  RingTasks* tasks = current();
  auto& locals = tasks ? tasks->running_->locals : threadLocals();
  auto& slot = locals[key];
  if (!slot) slot = make();
  return slot.get();
}

RingWorkers planRingWorkers(int64_t maxThreads, int64_t ringRoom, size_t rings) {
  const int64_t atOnce = std::clamp<int64_t>(static_cast<int64_t>(std::min<size_t>(rings, INT64_MAX)), 1,
                                             std::max<int64_t>(1, ringRoom));
  return RingWorkers{std::clamp<int64_t>(maxThreads, 1, atOnce), atOnce};
}

RingWorkers planRingWorkers(const ConfigProvider* dedar, size_t rings) {
  const int64_t maxThreads = std::max<int64_t>(1, dedar ? dedar->getInt("max_threads") : 52);
  return planRingWorkers(maxThreads, ringsForFileLimit(rings), rings);
}

namespace {

// As a worker thread's guard does: the task's failure ends the progress at once.
std::function<void()> failingTo(ProgressManager& progress, std::function<void()> work) {
  return [&progress, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      progress.fail(error.what());
    } catch (...) {
      progress.fail("unknown failure in a ring task");
    }
  };
}

}  // namespace

bool startRingWorkers(ProgressManager& progress, const RingWorkers& plan, const std::function<void()>& loop) {
  const int64_t threads = std::max<int64_t>(1, plan.threads);
  for (int64_t n = 0; n < threads; ++n) {
    const int64_t count = plan.tasks / threads + (n < plan.tasks % threads ? 1 : 0);
    const bool started = progress.startThread([&progress, count, loop] {
      RingTasks tasks;
      for (int64_t t = 0; t < count; ++t) tasks.add(failingTo(progress, loop));
      tasks.run();
    });
    if (!started) return false;
  }
  return true;
}

bool startRingTask(ProgressManager& progress, std::function<void()> work) {
  if (RingTasks* tasks = RingTasks::current()) {
    tasks->add(failingTo(progress, std::move(work)));
    return true;
  }
  return progress.startThread(std::move(work));
}

}  // namespace dedar
