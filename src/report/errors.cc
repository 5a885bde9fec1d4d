#include "report/errors.h"

#include <utility>
#include <vector>

namespace orvinta::report {

base::Error Fail(int code, std::string msg) {
  std::string text = msg;
  return base::Error::WithPayload(std::move(text), ExitError{code, std::nullopt, std::move(msg)});
}

base::Error FailCause(int code, base::Error cause, std::string msg) {
  std::string text = msg;
  std::vector<base::Error> causes{cause};
  return base::Error::WithPayload(
      std::move(text), ExitError{code, std::move(cause), std::move(msg)}, std::move(causes));
}

int ExitCodeOf(const base::Error& err) noexcept {
  const ExitError* e = err.As<ExitError>();
  if (e == nullptr) return kExitGeneric;
  return e->Code >= kExitGeneric && e->Code <= kExitWrite ? e->Code : kExitGeneric;
}

int ExitCodeOf(const std::optional<base::Error>& err) noexcept {
  return err ? ExitCodeOf(*err) : kExitOK;
}

std::string_view ExitReason(int code) noexcept {
  switch (code) {
    case kExitOK:
      return "ok";
    case kExitInput:
      return "input";
    case kExitLLMConfig:
      return "llm-config";
    case kExitLLMFailed:
      return "llm-failed";
    case kExitWrite:
      return "write";
    default:
      return "generic";
  }
}

base::Error MakeFailure(std::optional<base::Error> err, RunOutcome outcome) {
  std::string text = err ? err->Message() : "run failed";
  std::vector<base::Error> causes;
  if (err) causes.push_back(*err);
  return base::Error::WithPayload(std::move(text), Failure{std::move(err), std::move(outcome)},
                                  std::move(causes));
}

const Failure* FailureOf(const base::Error& err) noexcept { return err.As<Failure>(); }

}  // namespace orvinta::report
