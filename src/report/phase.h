#pragma once

// What a run's model phases share with the front ends: the sentinel of an
// exhausted run budget and the annotation of a model timeout.

#include "base/error.h"
#include "llm/settings.h"

namespace orvinta::report {

// "run budget exhausted": a phase was refused because the run's total model
// budget is (almost) used up. Test with Error::Is anywhere in the chain.
const base::Error& ErrRunBudgetExhausted();

// err unchanged unless its chain holds llm::ErrTimeout; then
// "<err>; call budget <timeout> (<source>) — raise LLM_TIMEOUT or
// timeout_seconds in config.json if the model needs more time", wrapping err
// so the timeout stays in the chain.
base::Error AnnotateTimeout(base::Error err, const llm::Resolved& settings);

}  // namespace orvinta::report
