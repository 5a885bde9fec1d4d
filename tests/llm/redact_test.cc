// Scrubbing URLs out of texts.

#include <gtest/gtest.h>

#include <string>

#include "base/http.h"
#include "base/url.h"
#include "llm/client.h"
#include "llm/internal/client.h"

namespace orvinta::llm {
namespace {

TEST(RedactURL, ParsedAndByText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://user:pass@host/x?q=1#frag", "https://host/x"},
      {"https://user@host", "https://host"},
      {"http://host:8080/a/b", "http://host:8080/a/b"},
      {"http://[::1]:4000/v1?k=v", "http://[::1]:4000/v1"},
      {"ftp://u:p@h/p?x", "ftp://h/p"},
      {"//u:p@host/x?q", "//host/x"},
      // No host parsed: the text rules.
      {"user:pass@host/path?query", "host/path"},
      {"http://us er:p@host/x?q", "http://host/x"},
      {"http://:p@@h?q#f", "http://h"},
      {"no url here?x=1", "no url here"},
      {"a/b@c", "a/b@c"},  // the "@" lies after the first "/"
      {"x@y#z", "y"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(ScrubURLs, EveryURLLikeRun) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"failed (https://user:secret@host/x?token=1#f).", "failed (https://host/x)."},
      {R"(Post "http://u:p@h:1/v1/chat/completions?k=v": refused)",
       R"(Post "http://h:1/v1/chat/completions": refused)"},
      {"two: http://a/x?1, https://b/y#2!", "two: http://a/x, https://b/y!"},
      {"bad http:///nohost and http://h/%zz end", "bad [unparsable-url] and [unparsable-url] end"},
      {"<http://h/a?b>", "<http://h/a>"},
      {"HTTP://h/x?q stays", "HTTP://h/x?q stays"},  // matching is case-sensitive
      {"trailing http://h/x?q;:!?)}]", "trailing http://h/x;:!?)}]"},
      {"no urls", "no urls"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::scrubURLs(c.in), c.want) << c.in;
}

TEST(RedactErr, CandidatesThenRuns) {
  auto u = base::ParseURL("http://alice:s3cret@h:1/v1/chat/completions?k=v");
  ASSERT_TRUE(u);
  const base::Error cause = base::ErrCanceled();
  const base::Error err = base::Error::Wrap(
      "Get \"http://alice:s3cret@h:1/v1/chat/completions?k=v\": via http://alice:***@h:1/v1/chat/"
      "completions?k=v and 'http://x@other/p?q'",
      cause);
  base::Error r = internal::redactErr("http://alice:s3cret@h:1/v1/chat/completions?k=v", err, &*u);
  EXPECT_EQ(r.Message(),
            "Get \"http://h:1/v1/chat/completions\": via http://h:1/v1/chat/completions and "
            "'http://other/p'");
  EXPECT_TRUE(r.Is(base::ErrCanceled()));

  // Without a request URL only the endpoint is a candidate.
  base::Error plain =
      internal::redactErr("not a url@x?y", base::Error("parse \"not a url@x?y\": bad"), nullptr);
  EXPECT_EQ(plain.Message(), "parse \"x\": bad");
}

TEST(RetryableTransport, Markers) {
  auto urlError = [](std::string cause) {
    return base::Error::WithPayload("Post \"u\": " + cause, base::URLError{"Post", "u", cause});
  };
  struct Case {
    std::string cause;
    bool retryable;
  };
  const Case cases[] = {
      {"Failed to connect to 127.0.0.1 port 1: Connection refused", true},
      {"Empty reply from server", true},
      {"unsupported protocol scheme \"ftp\"", false},
      {"x509: certificate signed by unknown authority", false},
      {"TLS: handshake failure", false},
      {"SSL certificate problem: self-signed Certificate", false},
      {"stopped after 10 redirects", false},
      {"Too Many Redirects", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::retryableTransport(urlError(c.cause)), c.retryable) << c.cause;
  }
  // Without the URL error every failure is retryable.
  EXPECT_TRUE(internal::retryableTransport(base::Error("x509: bad")));
}

}  // namespace
}  // namespace orvinta::llm
