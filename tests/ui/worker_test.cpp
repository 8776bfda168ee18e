// Results handed from worker threads to the interface thread: in the order
// posted, each failure logged without stopping the rest, and nothing run once
// the receiver is gone.

#include "ui/worker.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "app_fixture.h"

namespace tarnwick::ui {
namespace {

using testing::wait_until;

using WorkerTest = testing::AppFixture;

TEST_F(WorkerTest, DeliveriesRunInOrderOnTheInterfaceThreadPastAFailingOne) {
  auto receiver = std::make_unique<QObject>();
  QThread* const interface_thread = QThread::currentThread();
  std::vector<int> ran;
  bool on_interface_thread = false;
  std::thread worker([&, target = QPointer<QObject>(receiver.get())] {
    deliver<QObject>(target, [&](QObject&) { ran.push_back(1); });
    deliver<QObject>(target, [](QObject&) { throw std::runtime_error("boom"); });
    deliver<QObject>(target, [&](QObject&) {
      ran.push_back(3);
      on_interface_thread = QThread::currentThread() == interface_thread;
    });
  });
  worker.join();
  EXPECT_TRUE(ran.empty());  // nothing runs before the event loop does
  ASSERT_TRUE(wait_until([&] { return ran.size() == 2; }, 5000));
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  EXPECT_TRUE(on_interface_thread);
  EXPECT_NE(log_since_start().find("[UI] boom"), std::string::npos);
}

TEST_F(WorkerTest, NothingIsDeliveredToAReceiverThatIsGone) {
  auto receiver = std::make_unique<QObject>();
  int ran = 0;
  std::thread worker([&, target = QPointer<QObject>(receiver.get())] {
    deliver<QObject>(target, [&](QObject&) { ++ran; });
  });
  worker.join();
  receiver.reset();
  // A marker posted after it: once the marker has run, so has the delivery.
  bool marker = false;
  post_to_interface([&] { marker = true; });
  ASSERT_TRUE(wait_until([&] { return marker; }, 5000));
  EXPECT_EQ(ran, 0);
}

TEST_F(WorkerTest, CloseStopsAndWaitsForJobsAndLetsGoOnlyThoseThatOutlastTheBound) {
  Workers workers;
  std::atomic<int> stopped{0};
  // Two jobs that end once asked to stop, and one that waits for something
  // else (as a model server's reply would be) past the bound.
  for (int i = 0; i < 2; ++i) {
    workers.start([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      ++stopped;
    });
  }
  std::promise<void> reply;
  std::shared_future<void> replied = reply.get_future().share();
  std::atomic<bool> stuck_ran_on{false};
  workers.start([replied, &stuck_ran_on](std::stop_token stop) {
    replied.wait();
    stuck_ran_on = stop.stop_requested();
  });
  EXPECT_EQ(workers.running(), 3);

  EXPECT_FALSE(workers.close(std::chrono::milliseconds(200)));
  EXPECT_EQ(stopped.load(), 2);     // those that heard the stop ended before close returned
  EXPECT_EQ(workers.running(), 1);  // the stuck one was let go, not waited for
  EXPECT_GE(live_workers(), 1);
  EXPECT_TRUE(workers.close());  // a second close does not wait again
  reply.set_value();
  ASSERT_TRUE(wait_until([&] { return workers.running() == 0; }, 5000));
  EXPECT_TRUE(stuck_ran_on.load());  // it saw that it had been asked to stop

  // Nothing starts once closed.
  bool ran = false;
  workers.start([&](std::stop_token) { ran = true; });
  EXPECT_EQ(workers.running(), 0);
  EXPECT_FALSE(ran);
  EXPECT_NE(log_since_start().find("[UI] work asked for after the window closed; not started"),
            std::string::npos);
}

TEST_F(WorkerTest, AFailureThatEscapesAWorkerIsLoggedAndEndsOnlyThatWorker) {
  Workers workers;
  workers.start([](std::stop_token) { throw std::runtime_error("worker failed"); });
  EXPECT_TRUE(wait_until(
      [&] { return log_since_start().find("[UI] worker failed") != std::string::npos; }, 5000));
}

}  // namespace
}  // namespace tarnwick::ui
