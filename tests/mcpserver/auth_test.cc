#include "mcpserver/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers.h"

namespace orvinta::mcpserver {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string parseError(const std::string& path) {
  auto a = ParseAuthTokensFile(path);
  return a ? "ok" : a.error().Message();
}

TEST(ParseAuthToken, BlankIsRefusedAndATokenGetsEveryScope) {
  for (std::string_view blank : {"", "   ", "\t\n"}) {
    auto a = ParseAuthToken(blank);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "auth token must not be blank");
  }
  auto a = ParseAuthToken("s3cret");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TokenCount(), 1u);
  auto t = a->authenticate("Bearer s3cret");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->scopes, kAllScopes);
}

TEST(ParseAuthTokensFile, LinesScopesAndErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "ok" or the message, with PATH for the file's path
  };
  const Case cases[] = {
      {"comments and blanks skipped", "# tokens\n\n  \r\nalpha run\r\nbeta\n", "ok"},
      {"capital scope", "alpha\nbeta RUN\n",
       "tokens file PATH: line 2: unknown scope \"RUN\" (want run|artifacts|url)"},
      {"note after a token", "alpha run # the CI token\n",
       "tokens file PATH: line 1: unknown scope \"#\" (want run|artifacts|url)"},
      {"duplicate on lines 2 and 5", "# x\nalpha run\nbeta\n\nalpha url\n",
       "tokens file PATH: line 5: duplicate token \u2014 a secret must appear once"},
      {"only comments", "# one\n   # two\n\n", "tokens file PATH contains no tokens"},
      {"empty file", "", "tokens file PATH contains no tokens"},
      {"repeated scope", "alpha run run\n", "ok"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir / ("tokens" + std::to_string(i++));
    writeFile(path, c.content);
    std::string want = c.want;
    if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, path);
    EXPECT_EQ(parseError(path), want) << c.name;
  }
  EXPECT_EQ(parseError(dir / "missing"),
            "read tokens file: open " + (dir / "missing") + ": no such file or directory");
}

TEST(ParseAuthTokensFile, ScopesPerToken) {
  TempDir dir;
  writeFile(dir / "t", "full\nreader artifacts\nrunner run url\n");
  auto a = ParseAuthTokensFile(dir / "t");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->TokenCount(), 3u);
  EXPECT_EQ(a->authenticate("Bearer full")->scopes, kAllScopes);
  EXPECT_EQ(a->authenticate("Bearer reader")->scopes, kScopeArtifacts);
  EXPECT_EQ(a->authenticate("Bearer runner")->scopes, kScopeRun | kScopeURL);
}

TEST(ParseAuthTokensFile, OverLongFileIsRefused) {
  TempDir dir;
  writeFile(dir / "big", std::string(kMaxTokensFileBytes + 1, 'a'));
  EXPECT_EQ(parseError(dir / "big"), "read tokens file: " + (dir / "big") + " is larger than " +
                                         std::to_string(kMaxTokensFileBytes) + " bytes");
}

TEST(Authenticate, AuthorizationForms) {
  Auth a;
  a.add("tok-1", {"run"});
  a.add("tok-2", {});
  struct Case {
    std::string header;
    std::optional<ScopeSet> want;  // the scopes of the matched token
  };
  const Case cases[] = {
      {"Bearer tok-1", kScopeRun},
      {"bearer tok-2", kAllScopes},
      {"BEARER   tok-2  ", kAllScopes},
      {"Bearer tok-1\t", kScopeRun},
      {"Bearer ", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer tok-3", std::nullopt},
      {"Bearer tok-", std::nullopt},
      {"Basic dG9rLTE6", std::nullopt},
      {"Bearertok-1", std::nullopt},
      {"tok-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = a.authenticate(c.header);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.header;
    if (t) {
      EXPECT_EQ(t->scopes, *c.want) << c.header;
    }
  }
  EXPECT_FALSE(Auth().authenticate("Bearer tok-1"));
}

TEST(RequestScopes, CarriedOnlyWithAuthentication) {
  Auth a;
  a.add("tok", {"run"});
  RequestContext plain;
  EXPECT_TRUE(scopeAllowed(plain, "url"));

  RequestContext withToken = a.withRequestScopes(plain, "Bearer tok");
  EXPECT_TRUE(scopeAllowed(withToken, "run"));
  EXPECT_FALSE(scopeAllowed(withToken, "url"));
  EXPECT_FALSE(scopeAllowed(withToken, "nonsense"));

  RequestContext anonymous = a.withRequestScopes(plain, "");
  ASSERT_TRUE(anonymous.scopes.has_value());
  EXPECT_FALSE(scopeAllowed(anonymous, "run"));

  RequestContext open = Auth().withRequestScopes(plain, "Bearer tok");
  EXPECT_FALSE(open.scopes.has_value());
  EXPECT_TRUE(scopeAllowed(open, "url"));
}

}  // namespace
}  // namespace orvinta::mcpserver
