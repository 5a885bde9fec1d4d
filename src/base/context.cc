/*
 * Each Context shares one State; a child stores a weak pointer in its parent's list and a strong
 * pointer to its parent, so a parent never keeps finished children alive. Cancelling sets the
 * error once, wakes Sleep waiters, cascades to live children and then runs the registered
 * callbacks. A deadline has no timer: it is noticed only when check runs, from Err, Done or the
 * end of Sleep. OnCancel callbacks are keyed by id so that a Registration can remove its own
 * entry.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace orvinta::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: already min with the parent's
  bool cancellable = false;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;

  // Sets err and wakes sleepers, then cancels the children and runs callbacks
  // outside the lock.
  void cancel(const Error& cause) {
    // Children and callbacks are moved out under the lock and used after it is released, since a
    // callback or a child that locks this non-recursive mutex again would otherwise deadlock.
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      // The first cause wins; a later Cancel or an expired deadline leaves err unchanged and runs
      // nothing twice.
      if (err) return;
      err = cause;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(cause);
    }
    for (auto& [id, f] : cbs) f();
  }

  std::optional<Error> check() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    // Returning err rather than ErrDeadlineExceeded matters: a concurrent Cancel may have set
    // ErrCanceled first, and that cause stays.
    if (deadline && Clock::now() >= *deadline) {
      cancel(ErrDeadlineExceeded());
      std::lock_guard lock(mu);
      return err;
    }
    return std::nullopt;
  }
};

Context Context::Background() {
  // The root is not cancellable, so Cancel on Background does nothing and its err stays empty.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

namespace {

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->cancellable = true;
  s->deadline = parent->deadline;
  // The child keeps the earlier deadline: parent 10s from now with 20s asked keeps 10s, with 5s
  // asked takes 5s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent->mu);
    parentErr = parent->err;
    if (!parentErr) {
      // Drop expired entries so long-lived parents do not accumulate them.
      std::erase_if(parent->children,
                    [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      parent->children.push_back(s);
    }
  }
  // A child of a finished parent is never added to the parent's list; it is cancelled here with
  // the parent's cause, outside the parent's lock.
  if (parentErr) s->cancel(*parentErr);
  return s;
}

}  // namespace

Context Context::WithDeadline(Clock::time_point deadline) const {
  return Context(child(state_, deadline));
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithCancel() const { return Context(child(state_, std::nullopt)); }

void Context::Cancel() const {
  if (state_->cancellable) state_->cancel(ErrCanceled());
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Error> Context::Err() const {
  // A parent's deadline passing is seen through the inherited deadline.
  return state_->check();
}

Expected<void> Context::Sleep(Duration d) const {
  auto until = Clock::now() + d;
  // The wait ends at the earlier of the deadline and the requested wake time, or sooner when
  // cancel's notify_all sets err.
  if (state_->deadline && *state_->deadline < until) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, *state_->deadline, [this] { return state_->err.has_value(); });
  } else {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [this] { return state_->err.has_value(); });
  }
  // Err runs check, which turns a deadline reached during the wait into ErrDeadlineExceeded.
  if (auto e = Err()) return Unexpected(*e);
  return {};
}

Context::Registration Context::OnCancel(std::function<void()> f) const {
  Registration r;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      r.state_ = state_;
      // Ids start at 1 so that 0 can mean an empty registration.
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(f));
      return r;
    }
  }
  // Already cancelled: f runs now on the caller's thread, and the empty handle returned
  // unregisters nothing.
  f();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The previous registration moves into old, whose destructor unregisters it at the end of this
    // block.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  // When the state is gone, its callbacks went with it and nothing remains to erase.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
}

}  // namespace orvinta::base
