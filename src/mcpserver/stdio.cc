#include "mcpserver/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>

#include "base/fs.h"

namespace orvinta::mcpserver {

namespace {

// Bytes read from the input at a time.
constexpr size_t kReadBytes = 64 * 1024;

// Writes whole lines under one lock; the first failure sticks.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // Writes text and a line feed; false once a write has failed.
  bool Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return false;
    return writeAll(text) && writeAll("\n");
  }

  std::optional<base::Error> Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  bool writeAll(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        err_ = base::PathError("write", "stdout", errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// A pipe whose read end becomes readable once Wake is called.
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Wake() const {
    if (fds[1] >= 0) {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(fds[1], &c, 1);
    }
  }
};

}  // namespace

base::Expected<void> runStdio(MCPServer& server, const base::Context& ctx, int in, int out) {
  std::signal(SIGPIPE, SIG_IGN);
  // Cancelled by ctx, and by a failed write: the client is gone.
  base::Context runCtx = ctx.WithCancel();
  auto writer = std::make_shared<LineWriter>(out);
  WakePipe wake;
  if (wake.fds[0] < 0) return base::Unexpected("stdio transport: cannot create a pipe");
  auto reg = runCtx.OnCancel([&wake] { wake.Wake(); });

  auto session = server.NewSession();
  RequestContext rc{runCtx, std::nullopt};
  Session::Reply reply = [writer, runCtx](std::string response) {
    if (!writer->Write(response)) runCtx.Cancel();
  };
  auto handleLine = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    session->HandleText(std::make_shared<const std::string>(std::move(line)), rc, reply);
  };
  auto tooLong = [&] {
    reply(errorResponse(
        {}, kParseError,
        "parse error: a message longer than " + std::to_string(kMaxStdioMessageBytes) + " bytes"));
  };

  std::optional<base::Error> readErr;
  std::string buf;
  bool skipping = false;  // inside a line that is too long
  char chunk[kReadBytes];
  while (!runCtx.Done()) {
    pollfd fds[2] = {{in, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
    int rc2 = ::poll(fds, 2, -1);
    if (rc2 < 0) {
      if (errno == EINTR) continue;
      readErr = base::PathError("poll", "stdin", errno);
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readErr = base::PathError("read", "stdin", errno);
      break;
    }
    if (n == 0) {
      if (skipping) {
        tooLong();
      } else if (!buf.empty()) {
        handleLine(std::move(buf));
      }
      break;
    }
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (skipping) {
        if (nl != std::string_view::npos) {
          skipping = false;
          tooLong();
        }
      } else if (buf.size() + part.size() > kMaxStdioMessageBytes) {
        buf.clear();
        buf.shrink_to_fit();
        skipping = true;
        continue;  // the same part is consumed by the skipping branch
      } else if (nl == std::string_view::npos) {
        buf.append(part);
      } else if (buf.empty()) {
        handleLine(std::string(part));
      } else {
        buf.append(part);
        handleLine(std::move(buf));
        buf = std::string();
      }
      data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    }
  }
  // Calls still running finish (or, once ctx is cancelled, are cancelled)
  // and are answered before the transport ends.
  session->WaitCalls();
  if (readErr) return base::Unexpected(base::WithPrefix("stdio transport: ", *readErr));
  if (auto err = writer->Err())
    return base::Unexpected(base::WithPrefix("stdio transport: ", *err));
  return {};
}

}  // namespace orvinta::mcpserver
