// The progress display on a pseudo-terminal and on a file.

#include "cli/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "cli/io.h"
#include "helpers.h"

namespace orvinta::cli {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal in raw mode: the display writes to its slave side, a
// reader thread collects what arrives on the master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Pty() {
    stop_ = true;
    reader_.join();
    ::close(slave_);
    ::close(master_);
  }

  int Slave() const { return slave_; }

  // Everything read so far, once nothing more has come for a moment.
  std::string Drain() {
    std::string last = "\x01";
    for (;;) {
      std::this_thread::sleep_for(30ms);
      std::lock_guard lock(mu_);
      if (text_ == last) return text_;
      last = text_;
    }
  }
  std::string Now() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

size_t count(const std::string& s, const std::string& what);

std::string frame(std::string_view glyph, std::string_view label) {
  return "\r\33[K" + std::string(glyph) + " " + std::string(label) + "\u2026";
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(Progress, DrawsOnAConsole) {
  Pty pty;
  FdWriter w(pty.Slave());
  auto p = newProgress(w, 20ms);
  ASSERT_TRUE(p->Enabled());

  p->Start("Чтение");
  // The first frame comes with Start, before any tick.
  auto waitFor = [&](size_t frames) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (count(pty.Now(), "\r\33[K") < frames && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  };
  waitFor(1);
  EXPECT_TRUE(pty.Now().starts_with(frame("⠋", "Чтение"))) << pty.Now();
  // Every frame in order, then round again.
  waitFor(12);
  p->Done();
  std::string out = pty.Drain();
  const char* glyphs[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏", "⠋", "⠙"};
  size_t at = 0;
  for (const char* g : glyphs) {
    size_t next = out.find(frame(g, "Чтение"), at);
    ASSERT_NE(next, std::string::npos) << "frame " << g << " after " << at << " in " << out;
    at = next + 1;
  }
  EXPECT_NE(out.find("\r\33[K✓ Чтение ("), std::string::npos);
  EXPECT_TRUE(out.ends_with(" с)\n") || out.ends_with(" мс)\n")) << out;
}

TEST(Progress, StageRules) {
  Pty pty;
  FdWriter w(pty.Slave());
  auto p = newProgress(w, 1h);

  // Idle: nothing is written.
  p->Done();
  p->Fail();
  p->Update("x");
  EXPECT_EQ(pty.Drain(), "");

  // A second Start changes nothing; Update relabels and draws at once.
  p->Start("first");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       pty.Now().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  p->Start("second");
  p->Update("renamed");
  p->Message("orvinta: note\n");
  p->Fail();
  std::string out = pty.Drain();
  EXPECT_EQ(out, frame("⠋", "first") + frame("⠋", "renamed") + "\r\33[Korvinta: note\n" +
                     "\r\33[K✗ renamed\n");

  // The duration runs from the first Start.
  Pty pty2;
  FdWriter w2(pty2.Slave());
  auto q = newProgress(w2, 1h);
  q->Start("a");
  std::this_thread::sleep_for(1100ms);
  q->Start("b");
  q->Done();
  out = pty2.Drain();
  EXPECT_NE(out.find("\r\33[K✓ a ("), std::string::npos) << out;
  EXPECT_EQ(out.find(" мс)"), std::string::npos) << out;
  EXPECT_EQ(out.find(" b"), std::string::npos);
}

TEST(Progress, NoFrameAfterTheEndLine) {
  Pty pty;
  FdWriter w(pty.Slave());
  auto p = newProgress(w, 1ms);
  constexpr int kStages = 200;
  for (int i = 0; i < kStages; ++i) {
    std::string label = "stage" + std::to_string(i) + "#";
    p->Start(label);
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);
    if (i % 5 == 0) p->Message("orvinta: m" + std::to_string(i) + "\n");
    if (i % 2 == 0) {
      p->Done();
    } else {
      p->Fail();
    }
  }
  std::string out = pty.Drain();
  for (int i = 0; i < kStages; ++i) {
    std::string label = "stage" + std::to_string(i) + "#";
    std::string end = i % 2 == 0 ? "\r\33[K✓ " + label + " (" : "\r\33[K✗ " + label + "\n";
    size_t endAt = out.find(end);
    ASSERT_NE(endAt, std::string::npos) << label;
    EXPECT_EQ(count(out, end), 1u) << label;
    EXPECT_EQ(out.find(" " + label + "\u2026", endAt), std::string::npos) << label;
  }
}

TEST(Progress, AFileGetsOnlyTheMessages) {
  testing::TempDir dir;
  std::string path = dir / "stderr";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    FdWriter w(fd);
    auto p = newProgress(w, 1ms);
    EXPECT_FALSE(p->Enabled());
    p->Start("stage");
    std::this_thread::sleep_for(10ms);
    p->Update("other");
    p->Message("orvinta: warning one\n");
    p->Done();
    p->Start("again");
    p->Fail();
    p->Message("orvinta: warning two\n");
  }
  ::close(fd);
  EXPECT_EQ(testing::readFile(path), "orvinta: warning one\norvinta: warning two\n");

  // The display that never draws, even on a console.
  Pty pty;
  FdWriter tw(pty.Slave());
  auto o = off(tw);
  o->Start("s");
  o->Message("orvinta: m\n");
  o->Done();
  EXPECT_EQ(pty.Drain(), "orvinta: m\n");

  // Writers that are no file of the system never draw.
  StringWriter sw;
  EXPECT_FALSE(newProgress(sw)->Enabled());
}

TEST(Progress, FormatDuration) {
  struct Case {
    base::Duration d;
    std::string text;
  };
  const Case cases[] = {
      {0ms, "0 мс"},
      {999ms, "999 мс"},
      {999999us, "999 мс"},
      {1s, "1.0 с"},
      {1500ms, "1.5 с"},
      {59960ms, "60.0 с"},
      {60s, "1 мин 0 с"},
      {61500ms, "1 мин 2 с"},
      {61499ms, "1 мин 1 с"},
      {59min + 59500ms, "1 ч 0 мин 0 с"},
      {59min + 59499ms, "59 мин 59 с"},
      {1h + 2min + 5s, "1 ч 2 мин 5 с"},
      {25h + 1s, "25 ч 0 мин 1 с"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
  }
}

}  // namespace
}  // namespace orvinta::cli
