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

}  // namespace
}  // namespace orvinta::base
