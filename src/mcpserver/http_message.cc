#include "mcpserver/http_message.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "base/text.h"

namespace orvinta::mcpserver {

namespace beasthttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

bool HTTPRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HTTPHeader& h) { return base::EqualFoldASCII(h.name, name); });
}

std::string_view HTTPRequest::header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

void HTTPResponse::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const HTTPHeader& h) { return base::EqualFoldASCII(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

void HTTPResponse::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  file.reset();
  setHeader("Content-Type", contentType);
}

std::string_view HTTPResponse::header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

namespace {}  // namespace

std::string decodePath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = base::HexDigitValue(raw[i + 1]);
      int lo = base::HexDigitValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

// The HTTP library's parser with the request kept in our own form and the
// limits it does not know: the number of fields, the target's length, and a
// body limit checked before any body byte is taken.
class RequestReader::Parser final : public beasthttp::basic_parser<true> {
 public:
  enum class Why { kNone, kTargetTooLong, kTooManyFields, kBodyTooLarge };

  Parser(const RequestLimits& limits, HTTPRequest& req) : limits_(limits), req_(req) {
    header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // The body limit is ours (on_body_init_impl, on_chunk_header_impl), so
    // that a refused request is answered for what it is before its size
    // matters. An unset limit does not mean "none" in every release.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);
  }

  Why why() const noexcept { return why_; }

 private:
  void on_request_impl(beasthttp::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    if (target.size() > limits_.maxTargetBytes) {
      why_ = Why::kTargetTooLong;
      ec = beasthttp::error::bad_target;
      return;
    }
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.path = decodePath(req_.target);
    req_.version = version;
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = beasthttp::error::bad_version;
  }

  void on_field_impl(beasthttp::field, string_view name, string_view value,
                     error_code& ec) override {
    if (++fields_ > limits_.maxHeaderFields) {
      why_ = Why::kTooManyFields;
      ec = beasthttp::error::header_limit;
      return;
    }
    // Trailer fields of a chunked body are counted but not kept: everything
    // was decided on the headers.
    if (is_header_done()) return;
    req_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length && *length > limits_.maxBodyBytes) {
      why_ = Why::kBodyTooLarge;
      ec = beasthttp::error::body_limit;
      return;
    }
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }

  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    if (size > limits_.maxBodyBytes - req_.body.size()) {
      why_ = Why::kBodyTooLarge;
      ec = beasthttp::error::body_limit;
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    if (body.size() > limits_.maxBodyBytes - req_.body.size()) {
      why_ = Why::kBodyTooLarge;
      ec = beasthttp::error::body_limit;
      return 0;
    }
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  const RequestLimits& limits_;
  HTTPRequest& req_;
  size_t fields_ = 0;
  Why why_ = Why::kNone;
};

RequestReader::RequestReader(RequestLimits limits)
    : limits_(limits), parser_(std::make_unique<Parser>(limits_, req_)) {}

RequestReader::~RequestReader() = default;

void RequestReader::fail(int status, std::string text) {
  state_ = State::kFailed;
  failStatus_ = status;
  failText_ = std::move(text);
}

void RequestReader::failTooLarge() {
  fail(413, "request body larger than " + std::to_string(limits_.maxBodyBytes) + " bytes\n");
}

void RequestReader::failParse(bool headerLimit) {
  switch (parser_->why()) {
    case Parser::Why::kTargetTooLong:
      return fail(414, "request URI too long\n");
    case Parser::Why::kTooManyFields:
      return fail(431, "request header fields too large\n");
    case Parser::Why::kBodyTooLarge:
      return failTooLarge();
    case Parser::Why::kNone:
      if (headerLimit) return fail(431, "request header fields too large\n");
      return fail(400, "bad request\n");
  }
}

size_t RequestReader::Read(std::string_view bytes) {
  if (state_ != State::kNeedMore) return 0;
  if (!bytes.empty()) started_ = true;
  return parser_->is_header_done() ? readBody(bytes) : readHeader(bytes);
}

// The header goes to the parser only once it is complete, so that it is
// judged the same however its bytes arrived: the parser checks a partial
// header more or less eagerly depending on how much of it it is given.
size_t RequestReader::readHeader(std::string_view bytes) {
  std::string_view window = bytes.substr(0, limits_.maxHeaderBytes);
  size_t end = window.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  if (end == std::string_view::npos) {
    scanned_ = window.size();
    if (window.size() == limits_.maxHeaderBytes) {
      // A request line that ended within the limit leaves the fields to
      // blame.
      if (window.find('\n') != std::string_view::npos) {
        fail(431, "request header fields too large\n");
      } else {
        fail(414, "request URI too long\n");
      }
    }
    return 0;
  }
  std::string_view header = bytes.substr(0, end + 4);
  error_code ec;
  size_t used = parser_->put(boost::asio::const_buffer(header.data(), header.size()), ec);
  if (!ec && !parser_->is_header_done()) ec = beasthttp::error::bad_line_ending;
  if (ec) {
    failParse(ec == beasthttp::error::header_limit);
    return used;
  }
  state_ = parser_->is_done() ? State::kDone : State::kHeaderDone;
  return used;
}

// The body goes to the parser as it comes, at most a header's length at a
// time: a chunk line or a trailer that does not end within that is refused,
// however its bytes arrived.
size_t RequestReader::readBody(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size()) {
    size_t len = std::min(bytes.size() - used, limits_.maxHeaderBytes);
    // After waiting for more of a chunk line, the parser reads it again from
    // its start and wants new bytes, and for a last chunk at least the five
    // of "0\r\n\r\n" (it asserts so); every complete body has them.
    if (bodyStall_ != 0 && len < std::max<size_t>(bodyStall_ + 1, 5)) break;
    error_code ec;
    size_t n = parser_->put(boost::asio::const_buffer(bytes.data() + used, len), ec);
    used += n;
    bodyStall_ = 0;
    if (ec == beasthttp::error::need_more) {
      if (n > 0) continue;
      if (len == limits_.maxHeaderBytes) {
        fail(400, "bad request\n");
      } else {
        bodyStall_ = len;
      }
      break;
    }
    if (ec) {
      failParse(ec == beasthttp::error::header_limit);
      break;
    }
    if (parser_->is_done()) {
      state_ = State::kDone;
      break;
    }
    if (n == 0) break;
  }
  return used;
}

void RequestReader::ReadBody() {
  if (state_ != State::kHeaderDone) return;
  if (auto n = parser_->content_length(); n && *n > limits_.maxBodyBytes) {
    failTooLarge();
    return;
  }
  parser_->eager(true);
  state_ = State::kNeedMore;
}

bool RequestReader::bodyExpected() const noexcept {
  if (!parser_->is_header_done()) return false;
  if (parser_->chunked()) return true;
  auto n = parser_->content_length();
  return n && *n > 0;
}

std::optional<uint64_t> RequestReader::contentLength() const noexcept {
  if (!parser_->is_header_done()) return std::nullopt;
  auto n = parser_->content_length();
  if (!n) return std::nullopt;
  return *n;
}

bool RequestReader::keepAlive() const noexcept {
  return parser_->is_header_done() && parser_->keep_alive();
}

}  // namespace orvinta::mcpserver
