#pragma once

// What a caller may put in place of the outside world a run touches: the
// model settings (and with them the model service a run talks to), the wait
// between a model call's transport attempts and the two clocks. Tests point
// a run at their own chat-completions service and fix its clocks here; the
// program leaves every member empty. Writes of pages, artifacts and raw
// dumps go through the file operations of report/internal/outfile.h.

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/time.h"
#include "llm/client.h"
#include "llm/settings.h"

namespace orvinta::report {

struct Seams {
  // The model settings; empty: llm::Resolve (environment and config file).
  std::function<base::Expected<llm::Resolved>()> Settings;
  // The wait before a model call's next transport attempt; empty: the
  // client's own.
  llm::BackoffFunc Backoff;
  // The clock of phase durations; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> SteadyNow;
  // The local time of automatic file names; empty: base::Time::NowLocal.
  std::function<base::Time()> LocalNow;
  // The size of run artifact over which the run warns that replay will not
  // read it; 0: runart::kMaxArtifactBytes, replay's own limit.
  size_t ArtifactLimit = 0;
};

}  // namespace orvinta::report
