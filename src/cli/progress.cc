#include "cli/progress.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "base/utf8.h"

namespace orvinta::cli {

namespace {

constexpr std::string_view kEraseLine = "\r\33[K";

}  // namespace

progress::progress(Writer& w, bool enabled, base::Duration period)
    : w_(&w), enabled_(enabled), period_(period) {}

progress::~progress() {
  // A stage left running ends silently: its worker must not outlive the
  // writer.
  std::thread worker;
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    stop = std::move(stop_);
    worker = std::move(worker_);
  }
  if (stop) {
    std::lock_guard lock(stop->m);
    stop->stopped = true;
    stop->cv.notify_all();
  }
  if (worker.joinable()) worker.join();
}

void progress::Start(std::string_view label) {
  std::shared_ptr<stopSignal> stop;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || running_) return;
    running_ = true;
    label_ = std::string(label);
    started_ = std::chrono::steady_clock::now();
    frame_ = 0;
    stop_ = std::make_shared<stopSignal>();
    stop = stop_;
    worker_ = std::thread([this, stop] { loop(stop); });
  }
}

void progress::loop(std::shared_ptr<stopSignal> stop) {
  drawFrame();
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    {
      std::unique_lock lock(stop->m);
      if (stop->cv.wait_until(lock, next, [&] { return stop->stopped; })) return;
    }
    // A tick: the stage may have ended while it was due.
    {
      std::lock_guard lock(stop->m);
      if (stop->stopped) return;
    }
    {
      std::lock_guard lock(mu_);
      frame_ = (frame_ + 1) % kSpinnerFrames.size();
    }
    drawFrame();
    // Like a ticker, late ticks are dropped rather than bunched.
    next += period_;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period_;
  }
}

void progress::drawFrame() {
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || !running_) return;
    line = std::string(kEraseLine);
    base::AppendRune(line, kSpinnerFrames[frame_]);
    line += ' ';
    line += label_;
    line += "\u2026";
  }
  std::lock_guard writeLock(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
  (void)w_->Write(line);
}

void progress::Update(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || !running_) return;
    label_ = std::string(label);
  }
  drawFrame();
}

progress::stopped progress::stopStage() {
  stopped out;
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || !running_) return out;
    out.duration =
        base::RoundDuration(std::chrono::steady_clock::now() - started_, kStageDurationStep);
    out.label = label_;
    out.wasRunning = true;
    {
      std::lock_guard stopLock(stop_->m);
      stop_->stopped = true;
      stop_->cv.notify_all();
    }
    stop_.reset();
    running_ = false;
    worker = std::move(worker_);
  }
  // After the join no spinner line can follow.
  if (worker.joinable()) worker.join();
  return out;
}

void progress::Done() {
  stopped s = stopStage();
  if (!s.wasRunning) return;
  write(std::string(kEraseLine) + "\u2713 " + s.label + " (" + formatDuration(s.duration) + ")\n");
}

void progress::Fail() {
  stopped s = stopStage();
  if (!s.wasRunning) return;
  write(std::string(kEraseLine) + "\u2717 " + s.label + "\n");
}

void progress::Message(std::string_view text) {
  std::lock_guard writeLock(writeMu_);
  if (w_ == nullptr) return;
  bool drawing;
  {
    std::lock_guard lock(mu_);
    drawing = enabled_ && running_;
  }
  if (drawing) (void)w_->Write(kEraseLine);
  (void)w_->Write(text);
}

void progress::write(std::string_view text) {
  std::lock_guard writeLock(writeMu_);
  (void)w_->Write(text);
}

std::unique_ptr<progress> newProgress(Writer& w, base::Duration period) {
  bool console = false;
  if (int fd = w.Fd(); fd >= 0) {
    struct stat st;
    console = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  }
  return std::make_unique<progress>(w, console, period);
}

std::unique_ptr<progress> off(Writer& w) {
  return std::make_unique<progress>(w, false, kProgressPeriod);
}

std::string formatDuration(base::Duration d) {
  using namespace std::chrono;
  char buf[64];
  if (d < seconds(1)) {
    std::snprintf(buf, sizeof buf, "%lld мс",
                  static_cast<long long>(duration_cast<milliseconds>(d).count()));
    return buf;
  }
  if (d < seconds(60)) {
    std::snprintf(buf, sizeof buf, "%.1f с", duration<double>(d).count());
    return buf;
  }
  const long long total = duration_cast<seconds>(base::RoundDuration(d, seconds(1))).count();
  if (total < 3600) {
    std::snprintf(buf, sizeof buf, "%lld мин %lld с", total / 60, total % 60);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%lld ч %lld мин %lld с", total / 3600, total % 3600 / 60,
                total % 60);
  return buf;
}

}  // namespace orvinta::cli
