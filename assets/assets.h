#pragma once

#include <string_view>

// Read-only resources linked into the program. Each view stays valid for the
// life of the process; none of these functions fails.
namespace orvinta::assets {

// The Vega-Lite v6 JSON Schema (draft-07, UTF-8 JSON).
std::string_view VegaLiteSchema();

// The minified browser builds that every page carries inline.
std::string_view VegaLibrary();
std::string_view VegaLiteLibrary();
std::string_view VegaEmbedLibrary();

// The page's own style sheet and script (authored in assets/page.css and
// assets/page.js). The script is one function expression that the page calls
// with its charts JSON.
std::string_view PageStyle();
std::string_view PageScript();

// Three lines "vega=6.4.0", "vega-lite=6.4.3", "vega-embed=7.1.0".
std::string_view VersionsText();

}  // namespace orvinta::assets
