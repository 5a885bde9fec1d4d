#include <gtest/gtest.h>

#include <string_view>

#include "assets/assets.h"
#include "jsonx/jsonx.h"

namespace orvinta::jsonx {
namespace {

TEST(SchemaTest, TheEmbeddedChartSchemaReadsAsATree) {
  std::string_view schema = assets::VegaLiteSchema();
  auto v = ParseView(schema);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->IsObject());
  EXPECT_EQ(v->Find("$schema")->String(), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(v->Find("$ref")->String(), "#/definitions/TopLevelSpec");
  auto definitions = v->Find("definitions");
  ASSERT_TRUE(definitions);
  EXPECT_EQ(definitions->Size(), 458u);
  EXPECT_TRUE(definitions->Find("TopLevelSpec"));

  // The strict reader takes it too (no repeated keys, nothing after it), and
  // the tree writes back to the same tree.
  Value strict;
  auto ok = Unmarshal(schema, strict);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(strict, *v);
  auto text = Marshal(*v, {.treeKeys = TreeKeys::kDocumentOrder});
  ASSERT_TRUE(text);
  auto again = Parse(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace orvinta::jsonx
