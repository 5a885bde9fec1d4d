/*
 * Hands out read-only views over resources linked into the program, so no data is copied or
 * allocated. Six of the functions pair a byte array with its length symbol from the assembler
 * file. VersionsText instead takes its array from versions.inc.
 */
#include "assets/assets.h"

#include <cstddef>

#include "versions.inc"

// Defined by the generated assembler file: the first byte of each embedded
// file and its length.
extern "C" {
// C linkage keeps these names unmangled, so they match the symbols the assembler file defines.
extern const char orvinta_asset_vega_min_js[];
extern const std::size_t orvinta_asset_vega_min_js_size;
extern const char orvinta_asset_vega_lite_min_js[];
extern const std::size_t orvinta_asset_vega_lite_min_js_size;
extern const char orvinta_asset_vega_embed_min_js[];
extern const std::size_t orvinta_asset_vega_embed_min_js_size;
extern const char orvinta_asset_vega_lite_schema_json[];
extern const std::size_t orvinta_asset_vega_lite_schema_json_size;
extern const char orvinta_asset_page_css[];
extern const std::size_t orvinta_asset_page_css_size;
extern const char orvinta_asset_page_js[];
extern const std::size_t orvinta_asset_page_js_size;
}

namespace orvinta::assets {

std::string_view VegaLiteSchema() {
  // The length comes from its own symbol rather than from a terminator, so the view can hold any
  // bytes.
  return {orvinta_asset_vega_lite_schema_json, orvinta_asset_vega_lite_schema_json_size};
}

std::string_view VegaLibrary() {
  return {orvinta_asset_vega_min_js, orvinta_asset_vega_min_js_size};
}

std::string_view VegaLiteLibrary() {
  return {orvinta_asset_vega_lite_min_js, orvinta_asset_vega_lite_min_js_size};
}

std::string_view VegaEmbedLibrary() {
  return {orvinta_asset_vega_embed_min_js, orvinta_asset_vega_embed_min_js_size};
}

std::string_view PageStyle() { return {orvinta_asset_page_css, orvinta_asset_page_css_size}; }

std::string_view PageScript() { return {orvinta_asset_page_js, orvinta_asset_page_js_size}; }

// sizeof counts the whole array, so the minus one leaves out its final byte, the NUL that ends a
// string-literal array.
std::string_view VersionsText() { return {kVersionsText, sizeof(kVersionsText) - 1}; }

}  // namespace orvinta::assets
