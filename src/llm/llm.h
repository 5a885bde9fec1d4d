#pragma once

// The model client and phases: the chat-completions client with one method
// per model phase (client.h), the phases' reply records (phases.h), the model
// settings and configuration file (settings.h), the dataset block with the
// context-size estimates (dataset.h) and the datasets extracted from free
// text (extract.h).

#include "llm/client.h"    // IWYU pragma: export
#include "llm/dataset.h"   // IWYU pragma: export
#include "llm/extract.h"   // IWYU pragma: export
#include "llm/phases.h"    // IWYU pragma: export
#include "llm/settings.h"  // IWYU pragma: export
