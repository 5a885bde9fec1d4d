#pragma once

// The configuration of one run: the options of the request and the runner,
// settled once before the run starts and read, never changed, by every step.
// Each option lives here once; the input bytes are not configuration and
// travel beside it.

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "plan/plan.h"
#include "report/report.h"

namespace orvinta::report {

struct runConfig {
  std::string inputName;  // the input's base name; empty for standard input
  bool debug = false;     // debug lines are written

  bool deep = false;
  bool noLLM = false;
  std::optional<plan::Brief> brief;  // an authored brief plan
  std::string title;
  std::string lang;      // as given; empty: the data's language
  std::string sysExtra;  // operator instructions after every system prompt
  std::string prompt;    // the reader's question
  std::string encoding;  // "auto" when none was given
  std::string format;    // empty: detected
  std::string metaData;  // an inline data contract, used without metaFile
  std::string metaFile;
  std::string out;     // fixed page path; empty: an automatic name in outDir
  std::string outDir;  // "." when none was given
  bool noRunArtifact = false;
  base::Duration totalBudget{0};  // 0: no run deadline
  std::string budgetSource;
  std::string version;
  std::string commit;

  // version, then " (commit <commit>)" when a commit is set.
  std::string toolVersion() const;
  // "Orvinta" and toolVersion (table tracks); "Orvinta" and the version
  // alone (brief track).
  std::string tableToolLabel() const;
  std::string toolLabel() const;
  // "analysis" when deep, else "visualization".
  std::string_view outcomeTrack() const noexcept;
  // Whether a data contract was given, inline or as a file.
  bool hasContract() const noexcept { return !metaFile.empty() || !metaData.empty(); }
  // Whether the run's model calls share one deadline.
  bool hasDeadline() const noexcept { return totalBudget >= base::Duration(1) && !noLLM; }
};

// The configuration of a run of runner over opts; the options are moved in.
runConfig makeRunConfig(const Runner& runner, Options opts, std::string inputName);

}  // namespace orvinta::report
