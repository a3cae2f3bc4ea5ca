#pragma once
// Lets one worker thread drive several rings at once. Each ring's work runs as a task
// with a stack of its own, on one worker from start to end. Where a task would wait for
// a socket or a sleep it steps aside, and the worker waits for the sockets of all its
// tasks in one poll. A ring's exchanges stay one after another and its Communicator
// stays with one worker, while the number of threads stays what the settings allow.
//
// Code that runs in a task must not hold a lock that another task of the same worker
// may take while it waits on a socket (the worker would wait for itself); the locks of
// this library are held for bookkeeping only, never across an exchange.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dedar/ConfigProvider.h"
#include "dedar/ProgressManager.h"

namespace dedar {

class RingTasks {
 public:
  RingTasks();
  ~RingTasks();
  RingTasks(const RingTasks&) = delete;
  RingTasks& operator=(const RingTasks&) = delete;

  // Queues a task; also from a running task of this worker.
  void add(std::function<void()> task);
  // Runs the tasks (and those they add) on the calling thread until all have ended. A
  // failure that escapes a task is rethrown once every task has ended.
  void run();

  // The tasks the calling thread runs, when it is inside one of them; else nullptr.
  static RingTasks* current();
  // Waits until fd is ready for events (poll's events) or the limit has passed: the
  // ready events, or 0 at the limit. Inside a task the other tasks run meanwhile.
  static short waitFor(int fd, short events, std::chrono::milliseconds limit);
  // Sleeps; inside a task the other tasks run meanwhile.
  static void sleepFor(std::chrono::steady_clock::duration duration);
  // A value of the running task (of the thread, outside tasks), made on first use:
  // what a thread_local would be if tasks did not share their worker's thread.
  template <class T>
  static T& local(const void* key);

  struct Task;
  struct Context;

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  static void enter(unsigned high, unsigned low);
  short suspend(int fd, short events, Deadline deadline);
  void resume(Task& task);
  void pollWaiting();
  static void* localSlot(const void* key, std::shared_ptr<void> (*make)());

  std::vector<std::unique_ptr<Task>> tasks_;
  std::vector<pollfd> entries_;  // of the waiting tasks, made afresh for each poll
  std::deque<Task*> ready_;
  Task* running_ = nullptr;
  std::unique_ptr<Context> context_;  // the worker's own stack and context
  std::exception_ptr failure_;
};

template <class T>
T& RingTasks::local(const void* key) {
  return *static_cast<T*>(localSlot(key, [] { return std::static_pointer_cast<void>(std::make_shared<T>()); }));
}

// How a fleet task spreads its rings: "max_threads" worker threads at most, each driving
// several rings at once, so that every ring can run at the same time as far as the
// open-file limit leaves room.
struct RingWorkers {
  int64_t threads = 1;
  int64_t tasks = 1;  // rings at once, spread evenly over the threads
};
RingWorkers planRingWorkers(const ConfigProvider* dedar, size_t rings);
// The same for a given wish and room (tests): rings at once at most ringRoom.
RingWorkers planRingWorkers(int64_t maxThreads, int64_t ringRoom, size_t rings);

// Starts plan.threads watched workers on the progress, running plan.tasks copies of
// loop as tasks between them. A failure escaping a task ends the progress in its error
// state at once, as a worker thread's does. False when a thread could not be started.
bool startRingWorkers(ProgressManager& progress, const RingWorkers& plan, const std::function<void()>& loop);
// Runs work as a further task of the calling worker (a ring's next step that may overlap
// its current one); outside a worker's tasks it gets a watched thread of its own.
bool startRingTask(ProgressManager& progress, std::function<void()> work);

}  // namespace dedar
