#pragma once

// The model side of one run: the settings, resolved at most once; the model
// clients with the run's prompt options, observers and back-off; and the
// context-risk checks of the payloads.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "llm/llm.h"
#include "report/internal/config.h"
#include "report/internal/services.h"
#include "report/seams.h"

namespace orvinta::report {

// The observers a model client of the run carries.
struct modelObservers {
  std::function<void(int64_t bytes)> payload;
  std::function<void(const llm::Usage&)> usage;
  std::function<void(std::string_view text)> raw;
};

class modelAccess {
 public:
  modelAccess(const runConfig& cfg, runServices& svc, const Seams* seams);
  modelAccess(const modelAccess&) = delete;
  modelAccess& operator=(const modelAccess&) = delete;

  // The settings: those resolved before, else resolved now and kept, so a
  // run resolves them (and runs a key command) at most once when they
  // resolve. The seams' Settings stand in for llm::Resolve.
  base::Expected<llm::Resolved> resolveSettings();
  // The resolved model name, and the base URL without user information,
  // query and fragment; both empty before the settings resolved.
  std::string runModel() const;
  std::string runBaseURL() const;
  bool resolved() const noexcept { return settings_.has_value(); }

  // The model and the limits the context checks use.
  struct fitContext {
    std::string model;
    int64_t contextTokens = 0;
    int64_t maxOutput = 0;
  };
  fitContext fit;
  void setFitContext(const llm::Resolved& settings);

  // The client's prompt options: the language, the question, and the
  // operator's instructions after the contract's analysis goal.
  llm::PromptOptions promptOptions(std::string_view analysisGoal) const;
  // A client for the settings with the prompt options, obs and the seams'
  // back-off when set.
  llm::Client newClient(const llm::Resolved& settings, std::string_view analysisGoal,
                        modelObservers obs) const;
  // The observers of payload size, usage and raw replies, filing under the
  // phase under way. They keep a pointer to this object.
  modelObservers observers();

  // The whole-run context estimate before the first phase; debug output
  // only, so nothing is computed without the debug flag.
  void contextFitWarn(std::string_view model, std::span<const llm::DatasetRef> refs) const;
  // The check of one request body against the model's context window.
  void payloadFitWarn(std::string_view phase, int64_t bytes);

 private:
  const runConfig& cfg_;
  runServices& svc_;
  const Seams* seams_;
  std::optional<llm::Resolved> settings_;
};

}  // namespace orvinta::report
