// While an UnspawnableThreads lives, no thread can be made: the default
// stack is one no address space can hold, so pthread_create fails.
#pragma once

#include <pthread.h>

#include <cstddef>

#include <gtest/gtest.h>

namespace vorsa::test {

class UnspawnableThreads {
 public:
  UnspawnableThreads() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    EXPECT_EQ(pthread_attr_init(&huge), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 52), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~UnspawnableThreads() {
    EXPECT_EQ(pthread_setattr_default_np(&saved_), 0);
    pthread_attr_destroy(&saved_);
  }
  UnspawnableThreads(const UnspawnableThreads&) = delete;
  UnspawnableThreads& operator=(const UnspawnableThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace vorsa::test
