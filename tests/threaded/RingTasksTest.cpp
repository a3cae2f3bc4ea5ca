// One worker thread driving several rings at once: a task that waits on a socket lets
// the others run, each task keeps its own per-task values, a failure ends no other task,
// and the plan spreads rings over the threads the settings allow.
#include "dedar/RingTasks.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dedar/communication/TcpSocket.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

// Both ends of a local stream connection.
struct SocketPair {
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  void send() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  int fds[2];
};

// Far beyond what any step here takes: reached only when a wait blocks its worker.
constexpr auto kNever = 20s;

}  // namespace

TEST(RingTasks, AWaitingTaskLetsTheOthersRun) {
  // A chain across the tasks: each waits for its own socket, then wakes the next. Had a
  // wait held the thread, the first task would sit out its whole limit.
  constexpr int kTasks = 5;
  std::vector<SocketPair> pairs(kTasks);
  std::vector<int> order;
  RingTasks tasks;
  for (int n = 0; n < kTasks; ++n) {
    tasks.add([&, n] {
      if (n > 0) {
        EXPECT_EQ(RingTasks::waitFor(pairs[n].fds[0], POLLIN, kNever), POLLIN);
      }
      order.push_back(n);
      if (n + 1 < kTasks) pairs[n + 1].send();
    });
  }
  const auto started = std::chrono::steady_clock::now();
  tasks.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kNever / 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(RingTasks, AWaitEndsAtItsLimitWithNothingReady) {
  SocketPair silent;
  short ready = -1;
  RingTasks tasks;
  tasks.add([&] { ready = RingTasks::waitFor(silent.fds[0], POLLIN, 0ms); });
  tasks.add([&] { RingTasks::sleepFor(1ms); });
  tasks.run();
  EXPECT_EQ(ready, 0);
  // Outside tasks the same calls wait on the thread.
  EXPECT_EQ(RingTasks::waitFor(silent.fds[0], POLLIN, 0ms), 0);
  silent.send();
  EXPECT_EQ(RingTasks::waitFor(silent.fds[0], POLLIN, kNever), POLLIN);
}

TEST(RingTasks, SocketsAndSleepsStepAsideInsideTasks) {
  // A TCP exchange in one task and a sleep in another: the sleeper wakes the listener's
  // peer only after the client task started waiting for its reply.
  TcpListener listener("127.0.0.1", 0);
  std::string reply;
  std::atomic<bool> served{false};
  std::thread server([&] {
    TcpSocket peer = listener.accept(kNever);
    char byte = 0;
    peer.receiveSome(&byte, 1, kNever);
    peer.sendAll("pong", kNever);
    served = true;
  });
  RingTasks tasks;
  tasks.add([&] {
    TcpSocket client = TcpSocket::connectTo("127.0.0.1", listener.port(), kNever);
    client.sendAll("p", kNever);
    char buffer[8];
    reply.assign(buffer, client.receiveSome(buffer, sizeof buffer, kNever));
  });
  bool slept = false;
  tasks.add([&] {
    RingTasks::sleepFor(5ms);
    slept = true;
  });
  tasks.run();
  server.join();
  EXPECT_EQ(reply, "pong");
  EXPECT_TRUE(slept);
  EXPECT_TRUE(served);
}

TEST(RingTasks, EachTaskKeepsItsOwnLocalValues) {
  static const char key = 0;
  SocketPair pair;
  std::vector<int> seen;
  RingTasks tasks;
  for (int n = 1; n <= 3; ++n) {
    tasks.add([&, n] {
      RingTasks::local<int>(&key) = n;
      RingTasks::sleepFor(1ms);  // the others set theirs meanwhile
      seen.push_back(RingTasks::local<int>(&key));
    });
  }
  RingTasks::local<int>(&key) = 42;  // the thread's own
  tasks.run();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(RingTasks::local<int>(&key), 42);
}

TEST(RingTasks, AFailureEndsNoOtherTaskAndIsRethrownAtTheEnd) {
  bool otherEnded = false;
  bool caughtInside = false;
  RingTasks tasks;
  tasks.add([] { throw std::runtime_error("ring broke"); });
  tasks.add([&] {
    try {
      throw std::logic_error("handled");
    } catch (const std::logic_error&) {
      // Inside a handler a wait keeps the thread: the exception state is the thread's.
      RingTasks::sleepFor(1ms);
      caughtInside = true;
    }
    RingTasks::sleepFor(1ms);
    otherEnded = true;
  });
  EXPECT_THROW(tasks.run(), std::runtime_error);
  EXPECT_TRUE(otherEnded);
  EXPECT_TRUE(caughtInside);
}

TEST(RingTasks, TasksAddedByATaskRunOnTheSameWorker) {
  ProgressManager progress(nullptr, "rings");
  progress.setState("run");
  std::vector<std::thread::id> threads;
  RingTasks tasks;
  tasks.add([&] {
    threads.push_back(std::this_thread::get_id());
    startRingTask(progress, [&] { threads.push_back(std::this_thread::get_id()); });
    RingTasks::sleepFor(1ms);
  });
  tasks.run();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
}

TEST(RingTasks, WorkersStartedOnAProgressCountEveryTaskAndFailIt) {
  ProgressManager progress(nullptr, "rings");
  progress.setState("run");
  std::atomic<int> ran{0};
  ASSERT_TRUE(startRingWorkers(progress, {3, 12}, [&] {
    RingTasks::sleepFor(1ms);
    if (++ran == 12) throw std::runtime_error("the last ring broke");
  }));
  progress.closeThreads();
  EXPECT_EQ(ran, 12);
  EXPECT_TRUE(progress.isError());
}

TEST(RingWorkersPlan, RingsSpreadOverTheThreadsAllowed) {
  struct Case {
    int64_t maxThreads, room;
    size_t rings;
    int64_t threads, tasks;
  } cases[] = {
      {254, 1 << 20, 1000, 254, 1000},  // every ring at once on the settings' cap
      {52, 1 << 20, 10, 10, 10},        // fewer rings than threads
      {254, 480, 2000, 254, 480},       // the open-file limit allows 480 rings at once
      {1, 1 << 20, 5, 1, 5},
      {254, 1 << 20, 0, 1, 1},
      {0, 1 << 20, 3, 1, 3},
  };
  for (const auto& c : cases) {
    const auto plan = planRingWorkers(c.maxThreads, c.room, c.rings);
    EXPECT_EQ(plan.threads, c.threads) << c.maxThreads << " threads, " << c.rings << " rings";
    EXPECT_EQ(plan.tasks, c.tasks) << c.maxThreads << " threads, " << c.rings << " rings";
  }
}
