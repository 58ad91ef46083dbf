// A function run when the scope that declares it ends, by whichever way it
// ends: for a one-off undo that needs no name of its own (wiping a copy of
// secrets, ending what the scope began). A guard that stands for something
// a reader should know by name (a lock, a transaction, a registration) is a
// type of its own instead.
#pragma once

#include <utility>

namespace vorsa {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace vorsa
