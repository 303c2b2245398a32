/*
 * Checks that a SerialQueue runs its items in order without overlap, that sync waits for earlier
 * items, and that the queue can be released from inside its own work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "common/serial_queue.h"

namespace vireo {
namespace {

TEST(SerialQueue, RunsWorkInOrderOneAtATime) {
  // order and overlapped have no lock: the items may touch them only because the queue runs one at
  // a time.
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialQueue queue("test.order");
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        overlapped = overlapped || running.fetch_add(1) != 0;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
    int seen = -1;
    queue.sync([&] { seen = int(order.size()); });
    EXPECT_EQ(seen, 200);
    queue.sync([&] { queue.sync([&] { seen = -2; }); });  // nested sync runs inline
    EXPECT_EQ(seen, -2);
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, DestroyedFromItsOwnWorkFinishesQueuedItems) {
  auto queue = std::make_shared<SerialQueue>("test.self");
  std::promise<void> bothQueued;
  std::promise<int> last;
  std::atomic<int> ran{0};
  queue->async([&] {
    // Holds the first item until the second is queued, so the release happens with work still
    // waiting.
    bothQueued.get_future().wait();
    ++ran;
    queue.reset();  // the last owner lets go on the queue's own thread
  });
  queue->async([&ran, &last] { last.set_value(++ran); });
  bothQueued.set_value();
  EXPECT_EQ(last.get_future().get(), 2);
}

}  // namespace
}  // namespace vireo
