/*
 * Builds the shared state of one run in order, since each part is given the ones before it: first
 * the run config, then the services with their progress sink, then the model layer. A Runner with
 * no progress sink gets one process-wide sink that ignores every call. The report language comes
 * from the config when it is set, and otherwise is detected once from the tables and cached.
 */
#include "report/internal/state.h"

#include <utility>

#include "profile/profile.h"

namespace orvinta::report {

namespace {

class quietSink final : public Progress {
 public:
  void Done() override {}
  void Fail() override {}
  void Message(std::string_view) override {}
  void Start(std::string_view) override {}
  void Update(std::string_view) override {}
};

Progress& sinkOf(const Runner& runner) {
  return runner.Progress != nullptr ? *runner.Progress : quietProgress();
}

}  // namespace

Progress& quietProgress() {
  static quietSink sink;
  return sink;
}

runState::runState(const Runner& runner, Options opts, std::string inputName)
    : cfg(makeRunConfig(runner, std::move(opts), std::move(inputName))),
      svc(cfg, sinkOf(runner), runner.Seams),
      model(cfg, svc, runner.Seams) {}

std::string runState::reportLang(std::span<const parser::Table> tables) {
  if (!cfg.lang.empty()) return cfg.lang;
  // Detected only on the first call, then reused, so later calls with other tables still return
  // the first answer.
  if (!dataLang_) dataLang_ = std::string(profile::DataLanguage(tables));
  return *dataLang_;
}

base::Expected<void> runState::applyMeta(std::span<llm::DatasetRef> refs) {
  return applyContract(cfg.metaFile, cfg.metaData, refs, contract);
}

llm::Client runState::newModelClient(const llm::Resolved& settings) {
  return model.newClient(settings, contract.analysisGoal, model.observers());
}

}  // namespace orvinta::report
