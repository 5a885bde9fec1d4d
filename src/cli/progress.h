#pragma once

// The terminal progress display: while a stage runs, one line on standard
// error with a turning spinner, the stage's label and an ellipsis, redrawn in
// place every period; when the stage ends, a check mark with the label and
// its duration in Russian units, or a cross with the label. Stages are drawn
// only when the writer is a console (a character device); messages are
// written in every case, so warnings and debug lines always arrive.
//
// Each running stage has one drawing worker, which has ended before Done or
// Fail writes the stage's end line. Two locks: mu_ guards the stage state,
// writeMu_ serialises the writes; writeMu_ is always taken first, and mu_ is
// never held while waiting for writeMu_ or for the worker.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "cli/io.h"
#include "report/report.h"

namespace orvinta::cli {

// The redraw interval of the spinner.
inline constexpr base::Duration kProgressPeriod = std::chrono::milliseconds(100);

// Stage durations are shown rounded to this step.
inline constexpr base::Duration kStageDurationStep = std::chrono::milliseconds(10);

// The spinner frames, in the order they turn.
inline constexpr std::u32string_view kSpinnerFrames = U"⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";

class progress final : public report::Progress {
 public:
  progress(Writer& w, bool enabled, base::Duration period);
  ~progress() override;
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  // Begins a stage and draws its first frame; ignored while a stage runs or
  // when the display does not draw.
  void Start(std::string_view label) override;
  // Relabels the running stage and draws at once; nothing without one.
  void Update(std::string_view label) override;
  // Ends the running stage with "✓ label (duration)"; nothing without one.
  void Done() override;
  // Ends the running stage with "✗ label"; nothing without one.
  void Fail() override;
  // Writes text unchanged, after erasing the spinner line while a stage is
  // drawn. The caller gives the prefix and the line end.
  void Message(std::string_view text) override;

  bool Enabled() const noexcept { return enabled_; }

 private:
  // The stop signal of one stage's worker.
  struct stopSignal {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
  };
  struct stopped {
    std::string label;
    base::Duration duration{0};
    bool wasRunning = false;
  };

  stopped stopStage();
  void loop(std::shared_ptr<stopSignal> stop);
  void drawFrame();
  void write(std::string_view text);

  Writer* w_;
  std::mutex mu_;
  const bool enabled_;
  bool running_ = false;
  std::shared_ptr<stopSignal> stop_;
  std::thread worker_;  // the running stage's worker; joined when the stage ends
  size_t frame_ = 0;
  std::string label_;
  std::chrono::steady_clock::time_point started_;
  std::mutex writeMu_;
  const base::Duration period_;
};

// A display on w that draws when w is an open file of the operating system
// whose status says character device (a console); any other writer, or one
// whose status cannot be read, gives a display that only writes messages.
std::unique_ptr<progress> newProgress(Writer& w, base::Duration period = kProgressPeriod);

// The display that never draws (for --no-progress): messages only.
std::unique_ptr<progress> off(Writer& w);

// A stage duration in Russian units: under 1 s whole milliseconds
// ("999 мс"), under 60 s seconds with one decimal ("1.5 с", "60.0 с" for
// 59.96 s), otherwise rounded to the second: "1 мин 2 с", "1 ч 0 мин 0 с".
std::string formatDuration(base::Duration d);

}  // namespace orvinta::cli
