#pragma once

// A deadline-and-cancel context that model calls, key commands and runs carry.
//
// Contexts form a tree: a child inherits its parent's deadline (it can only be
// shortened) and is cancelled when its parent is. Copies share one state. All
// operations are thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace orvinta::base {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child with the earlier of the parent's deadline and the given one.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Duration timeout) const;
  // A child that Cancel() on it (or any copy) cancels, with its descendants.
  Context WithCancel() const;

  // Cancels this context and its descendants; the first cause stays. Only
  // contexts made by WithCancel, WithDeadline or WithTimeout can be cancelled;
  // on the background context it does nothing.
  void Cancel() const;

  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // ErrCanceled or ErrDeadlineExceeded once the context is done, else nothing.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Sleeps for d, or until the context is done; returns the context's error
  // when it ended the sleep early (or was already done).
  Expected<void> Sleep(Duration d) const;

  // Runs f when the context is cancelled or, checked at Sleep and Err calls,
  // its deadline passes; at once when already cancelled. Returns a handle
  // whose destruction unregisters f.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  ~Registration();

 private:
  friend class Context;
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace orvinta::base
