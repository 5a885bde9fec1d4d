#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

namespace orvinta::base {
namespace {

TEST(ParseURL, PartsAndWrittenForm) {
  struct Case {
    std::string text;
    std::string parts;    // scheme|user|password|host|path|query|fragment|opaque
    std::string written;  // String()
  };
  const Case cases[] = {
      {"HTTPS://u:p@Host:8443/a/b?x=1&y#top", "https|u|p|Host:8443|/a/b|x=1&y|top||",
       "https://u:p@Host:8443/a/b?x=1&y#top"},
      {"http://h", "http|||h|||||", "http://h"},
      {"http://h?", "http|||h|||||", "http://h?"},
      {"http://[::1]:80/x", "http|||[::1]:80|/x||||", "http://[::1]:80/x"},
      {"http://u@h/%20x", "http|u||h|/%20x||||", "http://u@h/%20x"},
      {"localhost:4000", "localhost|||||||4000|", "localhost:4000"},
      {"mailto:a@b", "mailto|||||||a@b|", "mailto:a@b"},
      {"//h/p", "|||h|/p||||", "//h/p"},
      {"/just/path?q", "||||/just/path|q|||", "/just/path?q"},
      {"http:///p", "http||||/p||||", "http:///p"},
      {"http:/p", "http||||/p||||", "http:/p"},
      {"user:pass@host/path?query", "user|||||query||pass@host/path|", "user:pass@host/path?query"},
      {"", "||||||||", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    std::string parts = u->Scheme + "|" + u->User + "|" + u->Password + "|" + u->Host + "|" +
                        u->Path + "|" + u->RawQuery + "|" + u->Fragment + "|" + u->Opaque + "|";
    EXPECT_EQ(parts, c.parts) << c.text;
    EXPECT_EQ(u->String(), c.written) << c.text;
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"127.0.0.1:4000/v1",
       "parse \"127.0.0.1:4000/v1\": first path segment in URL cannot "
       "contain colon"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://u s@h/", "parse \"http://u s@h/\": net/url: invalid userinfo"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape in path"},
      {"http://h/#%4", "parse \"http://h/#%4\": invalid URL escape in fragment"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Message(), c.error);
  }
}

TEST(URL, HostnameAndPort) {
  auto u = ParseURL("http://[::1]:8080/x").value();
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "8080");
  u = ParseURL("https://example.org/x").value();
  EXPECT_EQ(u.Hostname(), "example.org");
  EXPECT_EQ(u.Port(), "");
}

}  // namespace
}  // namespace orvinta::base
