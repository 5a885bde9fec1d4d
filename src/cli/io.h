#pragma once

// The process's standard streams as the commands see them: writers that a
// test can replace with its own.

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvinta::cli {

// Where a command writes its output.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of text, or fails with the system's error.
  virtual base::Expected<void> Write(std::string_view text) = 0;
  // The file descriptor behind the writer, or -1 when it is not a file of
  // the operating system.
  virtual int Fd() const noexcept { return -1; }
};

// A writer on an open file descriptor, which it does not own. Partial writes
// are continued and interrupted ones repeated; a failure's text is the
// system's description of the error number ("broken pipe").
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) noexcept : fd_(fd) {}
  base::Expected<void> Write(std::string_view text) override;
  int Fd() const noexcept override { return fd_; }

 private:
  int fd_;
};

// A writer that keeps what it is given.
class StringWriter final : public Writer {
 public:
  base::Expected<void> Write(std::string_view text) override {
    text_.append(text);
    return {};
  }
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace orvinta::cli
