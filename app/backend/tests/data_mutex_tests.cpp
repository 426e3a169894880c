// The data mutex's poisoning, which C++ mutexes do not have on their own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "quill_nest_app/data_mutex.hpp"

namespace {

using quill_nest_app::DataMutex;

TEST(DataMutex, AHolderThatUnwindsPoisonsIt) {
  DataMutex<int> mutex(1);
  std::thread holder([&] {
    try {
      auto guard = mutex.lock();
      **guard = 2;
      throw std::runtime_error("holder failed");
    } catch (const std::exception&) {
    }
  });
  holder.join();
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock()) << "a poisoned mutex hands out no data";
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.lock()) << "and it stays poisoned";
}

TEST(DataMutex, ExceptionsOutsideTheHoldDoNotPoison) {
  DataMutex<int> mutex(1);
  try {
    { auto guard = mutex.lock(); }
    throw std::runtime_error("after the hold");
  } catch (const std::exception&) {
    // A guard taken while an exception is being handled is an ordinary hold.
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.is_poisoned());
  auto guard = mutex.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 1);
}

TEST(DataMutex, TryLockDoesNotWaitForAHolder) {
  DataMutex<int> mutex(0);
  auto held = mutex.lock();
  ASSERT_TRUE(held);
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
  other.join();
  held.reset();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
