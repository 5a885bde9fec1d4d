#include "mcpserver/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>

namespace orvinta::mcpserver {
namespace {

TEST(ReadMessage, BrokenInput) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::string message;
    std::string id;  // the id the answer carries; empty for null
  };
  const Case cases[] = {
      {"not JSON", "hello", kParseError,
       "parse error: invalid character 'h' looking for beginning of value at byte 0", ""},
      {"empty", "", kParseError, "parse error: empty message", ""},
      {"cut off", R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError,
       "parse error: unbalanced document", ""},
      {"two values", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", kParseError,
       "parse error: unexpected value after the message", ""},
      {"syntax error after a bad id", R"({"jsonrpc":"2.0","id":null,"method":"ping",})",
       kParseError, "", ""},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest,
       "invalid request: batches are not supported", ""},
      {"a string", R"("ping")", kInvalidRequest, "invalid request: a message must be a JSON object",
       ""},
      {"no version", R"({"id":1,"method":"ping"})", kInvalidRequest,
       "invalid request: \"jsonrpc\" must be \"2.0\"", "1"},
      {"wrong version", R"({"jsonrpc":"1.0","id":"a","method":"ping"})", kInvalidRequest,
       "invalid request: \"jsonrpc\" must be \"2.0\"", "\"a\""},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest,
       "invalid request: \"id\" must be a string or a number", ""},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest,
       "invalid request: \"id\" must be a string or a number", ""},
      {"numeric method", R"({"jsonrpc":"2.0","id":7,"method":1})", kInvalidRequest,
       "invalid request: \"method\" must be a string", "7"},
      {"string params", R"({"jsonrpc":"2.0","id":7,"method":"x","params":"p"})", kInvalidRequest,
       "invalid request: \"params\" must be an object or an array", "7"},
      {"repeated id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", kInvalidRequest,
       "invalid request: duplicate member \"id\"", "2"},
      {"neither", R"({"jsonrpc":"2.0","id":1})", kInvalidRequest,
       "invalid request: neither a request, a notification nor a response", "1"},
  };
  std::string many = R"({"jsonrpc":"2.0","id":1,"method":"m","params":{)";
  for (size_t i = 0; i <= kMaxParamMembers; ++i)
    many += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  many += "}}";
  auto tooMany = readMessage(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "invalid request: \"params\" has more than 256 members");

  for (const Case& c : cases) {
    auto m = readMessage(c.text);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(m.error().message, c.message) << c.name;
    }
    EXPECT_EQ(m.error().id, c.id) << c.name;
  }
}

TEST(ReadMessage, KindsIdsAndRawParams) {
  auto req = readMessage(
      R"({"method":"tools/call","params":{"name":"t","arguments":{"a":1,"a":2}, "_meta":{}},"id":"x\u0041","jsonrpc":"2.0","extra":[1]})");
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->kind, RPCKind::kRequest);
  EXPECT_EQ(req->id, R"("x\u0041")");
  EXPECT_EQ(req->method, "tools/call");
  ASSERT_TRUE(req->paramsIsObject);
  auto args = req->Param("arguments");
  ASSERT_TRUE(args && *args);
  // The repeated key stays for the tool to refuse.
  EXPECT_EQ(**args, R"({"a":1,"a":2})");
  EXPECT_EQ(stringValue(*req->Param("name").value()), "t");
  EXPECT_FALSE(req->Param("missing").value());

  auto twice =
      readMessage(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"name":"a","name":"b"}})");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->Param("name"));

  auto note = readMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, RPCKind::kNotification);
  EXPECT_TRUE(note->id.empty());

  auto resp = readMessage(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->kind, RPCKind::kResponse);

  auto nullParams = readMessage(R"({"jsonrpc":"2.0","id":-1.5e3,"method":"ping","params":null})");
  ASSERT_TRUE(nullParams);
  EXPECT_EQ(nullParams->id, "-1.5e3");
  EXPECT_TRUE(nullParams->params.empty());
  EXPECT_FALSE(nullParams->paramsIsObject);
}

TEST(Responses, Envelopes) {
  EXPECT_EQ(errorResponse("", kParseError, "parse error: x"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: x"}})");
  EXPECT_EQ(resultResponse(R"("a")",
                           [](jsonx::Writer& w) {
                             w.BeginObject();
                             w.Key("b");
                             w.String("<&>");
                             w.EndObject();
                           }),
            R"({"jsonrpc":"2.0","id":"a","result":{"b":"\u003c\u0026\u003e"}})");
  EXPECT_FALSE(stringValue("12"));
  EXPECT_EQ(stringValue(R"("a\nb")"), "a\nb");
}

}  // namespace
}  // namespace orvinta::mcpserver
