// A mutex the compiler can reason about, and the annotations that name what
// it guards.
//
// Under clang with -Wthread-safety (the VORSA_THREAD_SAFETY build), a member
// declared `VORSA_GUARDED_BY(mutex_)` may be read or written only while
// `mutex_` is held, and a function declared `VORSA_REQUIRES(mutex_)` may be
// called only by a holder; the build fails on a breach. Other compilers see
// no annotations. std::mutex carries none in libstdc++, hence `Mutex`,
// taken for a scope with `MutexLock`.
//
// A condition predicate is a function of its own to the analysis, which does
// not know that the waiting lock holds the mutex while it runs: annotate it,
// `lock.wait(changed_, [&]() VORSA_REQUIRES(mutex_) { return ready_; })`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define VORSA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORSA_THREAD_ANNOTATION(x)
#endif

#define VORSA_CAPABILITY(name) VORSA_THREAD_ANNOTATION(capability(name))
#define VORSA_SCOPED_CAPABILITY VORSA_THREAD_ANNOTATION(scoped_lockable)
#define VORSA_GUARDED_BY(m) VORSA_THREAD_ANNOTATION(guarded_by(m))
#define VORSA_REQUIRES(...) VORSA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORSA_ACQUIRE(...) VORSA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORSA_RELEASE(...) VORSA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace vorsa {

class VORSA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VORSA_ACQUIRE() { mutex_.lock(); }
  void unlock() VORSA_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to the end of its scope. The waits release
// it while blocked and hold it again when they return, like
// std::condition_variable's waits on a std::unique_lock.
class VORSA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VORSA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() VORSA_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    Adopted lock(mutex_);
    cv.wait(lock.native, std::move(ready));
  }
  // False when the time ran out with `ready` still false.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    Adopted lock(mutex_);
    return cv.wait_for(lock.native, timeout, std::move(ready));
  }

 private:
  // The held mutex seen as a std::unique_lock for the length of one wait;
  // it stays held (and owned by the MutexLock) afterwards.
  struct Adopted {
    explicit Adopted(Mutex& m) : native(m.mutex_, std::adopt_lock) {}
    ~Adopted() { native.release(); }
    std::unique_lock<std::mutex> native;
  };
  Mutex& mutex_;
};

// A value behind its own mutex, reached only while it is held: copied out
// (get), replaced (set), worked on in place (with), or held for a scope
// through the Guard that lock() returns. (The analysis cannot follow a
// lock returned by value, so it checks only Guarded itself; the type does
// the rest.)
template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Mutex& m, T* v) : lock_(m), value_(v) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(mutex_, &value_); }

  T get() const {
    MutexLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    MutexLock lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock.
  template <typename F>
  auto with(F&& f) {
    MutexLock lock(mutex_);
    return f(value_);
  }

 private:
  mutable Mutex mutex_;
  T value_ VORSA_GUARDED_BY(mutex_){};
};

}  // namespace vorsa
