#include "base/error.h"

#include <gtest/gtest.h>

namespace orvinta::base {
namespace {

const Error& errSentinel() {
  static const Error e = Error::Sentinel("pkg: sentinel");
  return e;
}

struct ExitCode {
  int code;
};

TEST(Error, IsFindsSentinelAnywhereInTheChain) {
  Error wrapped = WithPrefix("outer: ", WithPrefix("middle: ", errSentinel()));
  EXPECT_EQ(wrapped.Message(), "outer: middle: pkg: sentinel");
  EXPECT_TRUE(wrapped.Is(errSentinel()));

  Error joined = Join({Error("first"), WithPrefix("x: ", errSentinel())});
  EXPECT_EQ(joined.Message(), "first\nx: pkg: sentinel");
  EXPECT_TRUE(joined.Is(errSentinel()));

  // Identity, not text: an error with the same text is a different error.
  EXPECT_FALSE(Error("pkg: sentinel").Is(errSentinel()));
  EXPECT_FALSE(Error("unrelated").Is(errSentinel()));
}

TEST(Error, AsRecoversTheFirstPayloadInTheChain) {
  Error inner = Error::WithPayload("exit 3", ExitCode{3});
  Error outer = Error::WithPayload("exit 4", ExitCode{4}, {inner});
  Error top = WithPrefix("run: ", outer);
  ASSERT_NE(top.As<ExitCode>(), nullptr);
  EXPECT_EQ(top.As<ExitCode>()->code, 4);
  EXPECT_EQ(WithPrefix("run: ", inner).As<ExitCode>()->code, 3);
  EXPECT_EQ(Error("plain").As<ExitCode>(), nullptr);
  EXPECT_EQ(top.As<int>(), nullptr);
}

Expected<int> half(int v) {
  if (v % 2 != 0) return Unexpected("odd");
  return v / 2;
}

Expected<int> quarter(int v) {
  ORVINTA_ASSIGN_OR_RETURN(int h, half(v));
  ORVINTA_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Expected<void> checkEven(int v) {
  ORVINTA_RETURN_IF_ERROR(half(v));
  return {};
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().Message(), "odd");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_FALSE(checkEven(5).has_value());
}

}  // namespace
}  // namespace orvinta::base
