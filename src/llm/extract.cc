// The extraction phase: datasets from free text, each number found in it.

#include "llm/extract.h"

#include "llm/client.h"

namespace orvinta::llm {

base::Expected<std::vector<ExtractedDataset>> Client::ExtractDatasets(
    const base::Context&, std::string_view, std::span<const std::string>) const {
  return base::Unexpected("llm: extraction is not built yet");
}

}  // namespace orvinta::llm
