#pragma once

// Exit errors: every failure of a run carries a process exit code and a
// message worded for the user. Both kinds ride on base::Error as payloads,
// so a cause (the model client's sentinels, a cancellation) stays reachable
// through Error::Is beneath them.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "report/outcome.h"

namespace orvinta::report {

// Exit codes of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitGeneric = 1;    // internal failures; any error without a code
inline constexpr int kExitInput = 2;      // decoding, format, parsing, contract, brief plan, size
inline constexpr int kExitLLMConfig = 3;  // settings that do not resolve, authentication
inline constexpr int kExitLLMFailed = 4;  // a model phase failed where no fallback exists
inline constexpr int kExitWrite = 5;      // the report cannot be written

// The payload of an exit error. The error's text is Msg alone; the cause's
// text is not appended, but the cause is the error's wrapped cause.
struct ExitError {
  int Code = kExitGeneric;
  std::optional<base::Error> Err;
  std::string Msg;
};

// An exit error with the code and the finished message, without cause.
base::Error Fail(int code, std::string msg);
// The same, keeping cause in the chain.
base::Error FailCause(int code, base::Error cause, std::string msg);

// 0 for no error; otherwise the code of the first ExitError in the chain when
// it lies in 1 to 5, else 1.
int ExitCodeOf(const std::optional<base::Error>& err) noexcept;
int ExitCodeOf(const base::Error& err) noexcept;

// "ok", "input", "llm-config", "llm-failed", "write" for 0, 2, 3, 4, 5;
// "generic" for every other code.
std::string_view ExitReason(int code) noexcept;

// The payload of a failed run: the error that ended it and the outcome. The
// error's text is that of Err, or "run failed" without one.
struct Failure {
  std::optional<base::Error> Err;
  RunOutcome Outcome;
};

base::Error MakeFailure(std::optional<base::Error> err, RunOutcome outcome);

// The first Failure in the chain, or nullptr. The pointer lives as long as
// err or a copy of it.
const Failure* FailureOf(const base::Error& err) noexcept;

}  // namespace orvinta::report
