// The HTTP client against the fake service: body limits by status, redirect
// methods, and a context that ended before the call.

#include "base/http.h"

#include <gtest/gtest.h>

#include "support/fake_llm.h"

namespace orvinta::base {
namespace {

using fakellm::Reply;
using namespace std::chrono_literals;

TEST(HTTPClient, BodyLimitByStatus) {
  fakellm::Server s;
  s.Queue({Reply::Streamed(5000), Reply::Status(500, std::string(3000, 'e'))});
  HTTPRequest req{.Method = "POST", .URL = s.URL() + "/x", .Headers = {}, .Body = "b"};
  auto limit = [](int status) { return status == 200 ? size_t{1000} : size_t{10}; };
  auto ok = HTTPClient::Default()->Do(Context::Background(), req, limit);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body.size(), 1000u);
  EXPECT_TRUE(ok->Truncated);
  auto err = HTTPClient::Default()->Do(Context::Background(), req, limit);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Status, 500);
  EXPECT_EQ(err->Body, std::string(10, 'e'));
  EXPECT_TRUE(err->Truncated);
}

TEST(HTTPClient, SeeOtherTurnsAPostIntoAGet) {
  fakellm::Server s;
  s.On("", {Reply::Redirect("/after", 303), Reply::Raw("done")});
  HTTPRequest req{.Method = "POST", .URL = s.URL() + "/before", .Headers = {}, .Body = "payload"};
  auto r = HTTPClient::Default()->Do(Context::Background(), req, [](int) { return size_t{100}; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "done");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Method, "GET");
  EXPECT_EQ(reqs[1].Body, "");
}

TEST(HTTPClient, EndedContextSendsNothing) {
  fakellm::Server s;
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  HTTPRequest req{.Method = "GET", .URL = s.URL() + "/x", .Headers = {}, .Body = {}};
  auto r = HTTPClient::Default()->Do(ctx, req, [](int) { return size_t{100}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"" + s.URL() + "/x\": context canceled");
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  ASSERT_NE(r.error().As<URLError>(), nullptr);
  EXPECT_EQ(r.error().As<URLError>()->Cause, "context canceled");
  EXPECT_EQ(s.RequestCount(), 0u);
}

TEST(HTTPClient, DialHookSeesEveryAddressAndMayRefuseIt) {
  fakellm::Server s;
  s.Queue({Reply::Raw("ok")});
  std::vector<std::string> seen;
  const Error refusal = Error::Sentinel("refused by the test");
  HTTPClientOptions o;
  o.Dial = [&](std::string_view network, std::string_view address) -> Expected<void> {
    seen.push_back(std::string(network) + " " + std::string(address));
    return Unexpected(Error::Wrap("refused " + std::string(address), refusal));
  };
  o.Proxy = ProxyUse::kNone;
  HTTPClient c(o);
  HTTPRequest req{.Method = "GET", .URL = s.URL() + "/x", .Headers = {}, .Body = {}};
  auto r = c.Do(Context::Background(), req, [](int) { return size_t{100}; });
  ASSERT_FALSE(r);
  const std::string addr = "127.0.0.1:" + std::to_string(s.Port());
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4 " + addr});
  EXPECT_TRUE(r.error().Is(refusal));
  ASSERT_NE(r.error().As<URLError>(), nullptr);
  EXPECT_EQ(r.error().As<URLError>()->Kind, URLFailure::kDialRefused);
  EXPECT_EQ(r.error().As<URLError>()->Cause, "refused " + addr);
  EXPECT_EQ(s.RequestCount(), 0u);
}

TEST(HTTPClient, RedirectLimitHopAndBodiesOfFollowedRedirects) {
  fakellm::Server s;
  // Redirect bodies count against nothing: the limit for 3xx is 0.
  Reply padded = Reply::Redirect("/b", 302);
  padded.Body = std::string(500, 'r');
  s.On("", {padded, Reply::Redirect("/c", 302), Reply::Raw("final")});
  HTTPClientOptions o;
  o.MaxRedirects = 2;
  HTTPClient c(o);
  HTTPRequest req{.Method = "GET", .URL = s.URL() + "/a", .Headers = {}, .Body = {}};
  auto limit = [](int status) { return status == 200 ? size_t{100} : size_t{0}; };
  auto ok = c.Do(Context::Background(), req, limit);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "final");
  EXPECT_FALSE(ok->Truncated);

  fakellm::Server loop;
  loop.On("", {Reply::Redirect("/again", 302)});
  req.URL = loop.URL() + "/start";
  auto r = c.Do(Context::Background(), req, limit);
  ASSERT_FALSE(r);
  const URLError* ue = r.error().As<URLError>();
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->Kind, URLFailure::kRedirectLimit);
  EXPECT_EQ(ue->Cause, "stopped after 2 redirects");
  EXPECT_EQ(ue->Hop, loop.URL() + "/again");
  EXPECT_FALSE(ue->InBody);
}

TEST(HTTPClient, AFailureInsideTheBodyIsMarked) {
  fakellm::Server s;
  s.Queue({Reply::DropAfterHeaders()});
  HTTPRequest req{.Method = "GET", .URL = s.URL() + "/x", .Headers = {}, .Body = {}};
  auto r = HTTPClient::Default()->Do(Context::Background(), req, [](int) { return size_t{100}; });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<URLError>(), nullptr);
  EXPECT_TRUE(r.error().As<URLError>()->InBody) << r.error().Message();
  EXPECT_TRUE(r.error().As<URLError>()->Hop.empty());
}

}  // namespace
}  // namespace orvinta::base
