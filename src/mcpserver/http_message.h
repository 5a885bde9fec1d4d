#pragma once

// One HTTP/1.x request and its answer as the transport and its routes see
// them, and the reader that builds a request from the bytes of a connection.
//
// The reader takes bytes as they arrive and never holds more than its limits
// allow: the request line and headers are bounded in bytes and in fields,
// the target in bytes and the body in bytes. The transport reads the headers
// first, decides whether it wants the body at all (a refused request is
// answered without it), and only then lets the reader go on with the body.
//
//   RequestReader reader(limits);
//   size_t used = reader.Read(buffered);          // kNeedMore until headers end
//   if (reader.state() == RequestReader::State::kHeaderDone && wanted) {
//     reader.ReadBody();
//     used += reader.Read(rest);                   // kDone once the body is in
//   }

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::mcpserver {

// The largest request body; a longer one is answered with 413.
inline constexpr size_t kMaxRequestBodyBytes = 4 << 20;
// The request line and header fields together, in bytes; a longer header is
// answered with 431.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
// Header fields of one request; more are answered with 431.
inline constexpr size_t kMaxHeaderFields = 100;
// The request target; a longer one is answered with 414.
inline constexpr size_t kMaxTargetBytes = 8192;

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct HTTPRequest {
  std::string method;               // as sent, letter case kept
  std::string target;               // as sent
  std::string path;                 // the target up to "?", percent-decoded
  int version = 11;                 // 10 or 11
  std::vector<HTTPHeader> headers;  // in the order received
  std::string body;

  // Names compare without regard to ASCII letter case.
  bool hasHeader(std::string_view name) const;
  // The first value of the field, or "" when the request has none.
  std::string_view header(std::string_view name) const;
};

// A part of an open file sent as a body in place of HTTPResponse::body; the
// file is closed when the last reference goes.
struct FileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct HTTPResponse {
  int status = 200;
  std::vector<HTTPHeader> headers;  // written in this order
  std::string body;
  std::shared_ptr<const FileBody> file;  // when set, the body is this part of a file

  // Replaces every field of that name by one with the value.
  void setHeader(std::string_view name, std::string_view value);
  // The body and its "Content-Type".
  void setContent(std::string content, std::string_view contentType);
  // The first value of the field, or "" when there is none.
  std::string_view header(std::string_view name) const;
};

// The reason phrase of a status ("Not Found"); "Unknown" for one the server
// never sends.
std::string_view reasonPhrase(int status);

// The target's path up to "?" with every %XX decoded; a "%" not followed by
// two hexadecimal digits stays as it is.
std::string decodePath(std::string_view target);

struct RequestLimits {
  size_t maxHeaderBytes = kMaxHeaderBytes;
  size_t maxHeaderFields = kMaxHeaderFields;
  size_t maxTargetBytes = kMaxTargetBytes;
  size_t maxBodyBytes = kMaxRequestBodyBytes;
};

class RequestReader {
 public:
  enum class State {
    kNeedMore,    // the headers or the body are not complete yet
    kHeaderDone,  // the headers are read; the body (if any) waits for ReadBody
    kDone,        // the whole request is read
    kFailed,      // the request cannot be read; answer failStatus/failText and close
  };

  explicit RequestReader(RequestLimits limits = RequestLimits());
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  // Reads from bytes, which must begin with the first byte not consumed by
  // earlier calls; gives how many bytes it consumed. While the headers are
  // incomplete it consumes nothing and expects the same bytes again with
  // more behind them. It stops after the headers (kHeaderDone, or kDone for
  // a request without a body) and, after ReadBody, at the end of the body;
  // bytes behind that belong to the next request. In kFailed and kDone it
  // consumes nothing more.
  size_t Read(std::string_view bytes);
  // After kHeaderDone: the body is wanted; further Reads take it in. An
  // announced length over the limit fails at once (413).
  void ReadBody();

  State state() const noexcept { return state_; }
  // Some byte of a request has been seen.
  bool started() const noexcept { return started_; }
  // After the headers: whether a body follows them (a length above zero or
  // chunks), and its announced length when there is one.
  bool bodyExpected() const noexcept;
  std::optional<uint64_t> contentLength() const noexcept;
  // After the headers: the client allows another request on the connection.
  bool keepAlive() const noexcept;

  // In kFailed: the status (400, 413, 414 or 431) and the plain-text body.
  int failStatus() const noexcept { return failStatus_; }
  std::string_view failText() const noexcept { return failText_; }

  // The request: method, target, path, version and headers once the headers
  // are read; the body once the reader is kDone.
  HTTPRequest& request() noexcept { return req_; }

 private:
  class Parser;
  size_t readHeader(std::string_view bytes);
  size_t readBody(std::string_view bytes);
  void fail(int status, std::string text);
  void failTooLarge();
  // The parser refused the request; headerLimit: for the size of its header.
  void failParse(bool headerLimit);

  RequestLimits limits_;
  std::unique_ptr<Parser> parser_;
  HTTPRequest req_;
  State state_ = State::kNeedMore;
  bool started_ = false;
  int failStatus_ = 0;
  std::string failText_;
  size_t scanned_ = 0;    // header bytes searched for the header's end
  size_t bodyStall_ = 0;  // bytes the parser last waited on for more, or 0
};

}  // namespace orvinta::mcpserver
