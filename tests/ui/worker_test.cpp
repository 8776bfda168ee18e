// Results handed from worker threads to the interface thread: in the order
// posted, each failure logged without stopping the rest, and nothing run once
// the receiver is gone.

#include "ui/worker.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>
#include <memory>
#include <stdexcept>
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

TEST_F(WorkerTest, AFailureThatEscapesAWorkerIsLoggedAndEndsOnlyThatWorker) {
  Workers workers;
  workers.start([](std::stop_token) { throw std::runtime_error("worker failed"); });
  EXPECT_TRUE(wait_until(
      [&] { return log_since_start().find("[UI] worker failed") != std::string::npos; }, 5000));
}

}  // namespace
}  // namespace tarnwick::ui
