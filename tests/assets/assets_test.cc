/*
 * Checks the embedded chart libraries and schema that the assets accessors return. Each resource
 * is held to a pinned byte size and SHA-256 digest. Each library must be inlineable in an HTML
 * script element, and must contain its quoted version string. The schema must open with the
 * expected top-level reference and declare draft-07. The versions text must match exactly.
 */
#include "assets/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace orvinta::assets {
namespace {

// A resource's trace name, its accessor, its expected byte count and its lower-case hex digest.
struct Resource {
  const char* name;
  std::string_view (*get)();
  size_t size;
  const char* sha256;
};

// The published builds, recorded independently of assets/assets.sha256 so that
// a change of version has to be made here as well.
constexpr Resource kResources[] = {
    {"vega.min.js", VegaLibrary, 521123,
     "8f6a3587cf8d4f42c7e08120e3eb05d067e746d554e39d2dcf52acc0bd5ba28f"},
    {"vega-lite.min.js", VegaLiteLibrary, 250845,
     "35a9821df838825b05a6a73e9414b58747a1b18321583858ed903c66393a5c7e"},
    {"vega-embed.min.js", VegaEmbedLibrary, 60077,
     "c36254270219eee58fb9b1d954decad954fb07bfc9ab780c5d4401bd445cd50c"},
    {"vega-lite-schema.json", VegaLiteSchema, 1879222,
     "4f11cd379b7cac0ddee17eefea84c028bd41619ace28778acf843c009e43abd2"},
};

TEST(AssetsTest, ResourcesAreThePinnedBuilds) {
  for (const Resource& r : kResources) {
    SCOPED_TRACE(r.name);
    std::string_view data = r.get();
    // The size is checked on its own so that a mismatch shows two lengths, not only two differing
    // digests.
    EXPECT_EQ(data.size(), r.size);
    EXPECT_EQ(base::Sha256Hex(data), r.sha256);
  }
}

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The page carries each library inline in a script element, unescaped.
TEST(AssetsTest, LibrariesAreInlineableScripts) {
  struct Case {
    const char* name;
    std::string_view library;
    std::string_view version;
  };
  const Case cases[] = {
      {"vega", VegaLibrary(), "\"6.4.0\""},
      {"vega-lite", VegaLiteLibrary(), "\"6.4.3\""},
      {"vega-embed", VegaEmbedLibrary(), "\"7.1.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.library.empty());
    EXPECT_TRUE(c.library.starts_with("!function(")) << c.library.substr(0, 40);
    EXPECT_EQ(c.library.find('\0'), std::string_view::npos);
    // Lower-cased first because HTML ends a script element at "</script" in any letter case, which
    // would cut the inline library short.
    EXPECT_EQ(lowered(c.library).find("</script"), std::string::npos);
    // The version the footer names is the one the library reports.
    EXPECT_NE(c.library.find(c.version), std::string_view::npos);
  }
}

TEST(AssetsTest, SchemaIsTheDraft07Document) {
  std::string_view schema = VegaLiteSchema();
  EXPECT_TRUE(schema.starts_with("{\n  \"$ref\": \"#/definitions/TopLevelSpec\",\n"))
      << schema.substr(0, 80);
  EXPECT_NE(schema.find("\"$schema\": \"http://json-schema.org/draft-07/schema#\""),
            std::string_view::npos);
}

TEST(AssetsTest, VersionsTextIsExact) {
  // Newline-separated name=version lines, with no newline after the last.
  EXPECT_EQ(VersionsText(), "vega=6.4.0\nvega-lite=6.4.3\nvega-embed=7.1.0");
}

}  // namespace
}  // namespace orvinta::assets
