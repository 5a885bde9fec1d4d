#include "mcpserver/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace orvinta::mcpserver {
namespace {

TEST(ToolError, TextNamesTheCodeTheMessageAndTheCause) {
  Error plain = errf(Code::kForbidden, "path sources are {} only", "stdio");
  EXPECT_EQ(plain.Text(), "forbidden: path sources are stdio only");
  EXPECT_EQ(plain.Unwrap(), nullptr);

  Error caused = errCause(Code::kCancelled, base::ErrCanceled(), "fetch cancelled");
  EXPECT_EQ(caused.Text(), "cancelled: fetch cancelled: context canceled");
  ASSERT_NE(caused.Unwrap(), nullptr);
  EXPECT_TRUE(caused.Unwrap()->Is(base::ErrCanceled()));
}

TEST(ToolError, TravelsThroughErrorChainsWithItsCode) {
  base::Error asError = errCause(Code::kLLMTimeout, base::ErrDeadlineExceeded(), "run failed");
  EXPECT_EQ(asError.Message(), "llm_timeout: run failed: context deadline exceeded");
  // Sentinels in the cause stay reachable.
  EXPECT_TRUE(asError.Is(base::ErrDeadlineExceeded()));

  base::Error wrapped = base::WithPrefix("outer: ", base::WithPrefix("middle: ", asError));
  const Error* found = AsToolError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, Code::kLLMTimeout);
  EXPECT_EQ(found->Message, "run failed");
  EXPECT_TRUE(wrapped.Is(base::ErrDeadlineExceeded()));

  EXPECT_EQ(AsToolError(base::Error("plain")), nullptr);
}

TEST(ToolError, EveryCodeHasItsStableName) {
  const std::pair<Code, std::string_view> cases[] = {
      {Code::kInvalidParams, "invalid_params"},
      {Code::kUnsupportedFormat, "unsupported_format"},
      {Code::kForbidden, "forbidden"},
      {Code::kSourceNotFound, "source_not_found"},
      {Code::kSourceFetchFailed, "source_fetch_failed"},
      {Code::kSourceTooLarge, "source_too_large"},
      {Code::kCancelled, "cancelled"},
      {Code::kParseFailed, "parse_failed"},
      {Code::kLLMAuth, "llm_auth"},
      {Code::kLLMConfig, "llm_config"},
      {Code::kLLMTimeout, "llm_timeout"},
      {Code::kLLMFailed, "llm_failed"},
      {Code::kArtifactWriteFailed, "artifact_write_failed"},
      {Code::kInternal, "internal"},
      {Code::kHTMLInlineTooLarge, "html_inline_too_large"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(CodeName(code), name);
}

}  // namespace
}  // namespace orvinta::mcpserver
