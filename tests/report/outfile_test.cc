#include "report/outfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/utf8.h"
#include "report/internal/outfile.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using testutil::exists;
using testutil::listDir;
using testutil::modeOf;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

base::Time at20260102() { return base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 3 * 3600, "MSK"); }

TEST(OutStem, BaseNameWithoutTheLastExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "orvinta"},
      {"-", "orvinta"},
      {"sales.tar.gz", "sales.tar"},
      {"data", "data"},
      {".csv", ""},
      {"in/dir/x.csv", "x"},
      {"C:\\in\\x.csv", "x"},
      {"a.b/c", "c"},
      {"dir/data.csv/", "data.csv"},
      {"../../etc/passwd", "passwd"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(outStem(name), want) << name;
}

TEST(AutoOutStem, KindAndTimestampInTheTimesOwnZone) {
  EXPECT_EQ(AutoOutStem("", "report", at20260102()), "orvinta-report-20260102-030405");
  EXPECT_EQ(AutoOutStem("-", "raw", at20260102()), "orvinta-raw-20260102-030405");
  EXPECT_EQ(AutoOutStem(".csv", "analysis", at20260102()), "-analysis-20260102-030405");
  EXPECT_EQ(AutoOutStem("sales.tar.gz", "brief", at20260102()), "sales.tar-brief-20260102-030405");
}

TEST(SidecarPath, ReplacesTheLastExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"out/report.html", "out/report.run.json"},
      {"report", "report.run.json"},
      {"out.d/report", "out.d/report.run.json"},
      {"C:\\out\\report.html", "C:\\out\\report.run.json"},
      {"a.b.html", "a.b.run.json"},
  };
  for (auto [path, want] : cases) EXPECT_EQ(SidecarPath(path), want) << path;
}

// Ways the automatic writer can place a finished file: the system's rename
// without replacing, a link when that is unsupported, and exclusive creation
// when neither is.
enum class placeMode { kRename, kLink, kExclusive };

FileOps opsFor(placeMode mode) {
  FileOps ops = systemFileOps();
  if (mode != placeMode::kRename) {
    ops.renameNoReplace = [](const char*, const char*) {
      errno = EINVAL;
      return -1;
    };
  }
  if (mode == placeMode::kExclusive) {
    ops.link = [](const char*, const char*) {
      errno = EPERM;
      return -1;
    };
  }
  return ops;
}

TEST(WriteAutoNamed, TakesTheFirstFreeNameInEveryPlacement) {
  for (placeMode mode : {placeMode::kRename, placeMode::kLink, placeMode::kExclusive}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    FileOps ops = opsFor(mode);
    ScopedFileOps guard(ops);
    std::string stem = AutoOutStem("", "report", at20260102());
    auto first = WriteAutoNamed(dir.path(), stem, "one");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first, dir / "orvinta-report-20260102-030405.html");
    // A folder squats the "-2" name.
    ASSERT_EQ(::mkdir((dir / (stem + "-2.html")).c_str(), 0755), 0);
    auto third = WriteAutoNamed(dir.path(), stem, "three");
    ASSERT_TRUE(third) << third.error().Message();
    EXPECT_EQ(*third, dir / (stem + "-3.html"));
    EXPECT_EQ(readFile(*first), "one");
    EXPECT_EQ(readFile(*third), "three");
    EXPECT_EQ(modeOf(*third), 0644u & ~base::ProcessUmask());
    EXPECT_EQ(listDir(dir.path()),
              (std::vector<std::string>{stem + "-2.html", stem + "-3.html", stem + ".html"}))
        << "no temporary file stays";
  }
}

TEST(WriteAutoNamed, MissingFolderFailsWithoutCreatingIt) {
  TempDir dir;
  auto r = WriteAutoNamed(dir / "no/such", "x", "page");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "open " + dir.path() + "/no/such/.orvinta-*: no such file or directory");
  EXPECT_FALSE(exists(dir / "no"));
}

int failWith(int err) {
  errno = err;
  return -1;
}

// One injected failure per step, after `skip` calls of that step went
// through; after each, nothing of the call remains and an existing target
// keeps its content.
struct injected {
  const char* step;
  std::string wantPrefix;  // of the error text
};

const injected kFailures[] = {
    {"write", "write "}, {"short write", "write "}, {"mode", "chmod "},
    {"flush", "sync "},  {"close", "close "},
};

void inject(FileOps& o, std::string_view step, int skip) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto fails = [calls, skip] { return calls->fetch_add(1) >= skip; };
  if (step == "write") {
    o.write = [fails](int fd, const void* b, size_t n) -> ssize_t {
      return fails() ? failWith(ENOSPC) : ::write(fd, b, n);
    };
  } else if (step == "short write") {
    // Half of the bytes, then nothing at all.
    o.write = [fails](int fd, const void* b, size_t n) -> ssize_t {
      if (!fails()) return ::write(fd, b, n);
      static thread_local bool half = false;
      half = !half;
      return half ? ::write(fd, b, n / 2) : 0;
    };
  } else if (step == "mode") {
    o.fchmod = [fails](int fd, mode_t m) { return fails() ? failWith(EPERM) : ::fchmod(fd, m); };
  } else if (step == "flush") {
    o.fsync = [fails](int fd) { return fails() ? failWith(EIO) : ::fsync(fd); };
  } else if (step == "close") {
    o.close = [fails](int fd) {
      int r = ::close(fd);
      return fails() ? failWith(EIO) : r;
    };
  }
}

TEST(WriteAtomic, ReplacesWholeOrLeavesTheOldTarget) {
  TempDir dir;
  const std::string target = dir / "r.html";
  writeFile(target, "old page");
  ASSERT_TRUE(WriteAtomic(target, "new page", kPageMode));
  EXPECT_EQ(readFile(target), "new page");
  EXPECT_EQ(modeOf(target), 0644u & ~base::ProcessUmask());

  std::vector<injected> failures(std::begin(kFailures), std::end(kFailures));
  failures.push_back({"rename", "rename "});
  for (const injected& f : failures) {
    FileOps ops = systemFileOps();
    if (std::string_view(f.step) == "rename") {
      ops.rename = [](const char*, const char*) { return failWith(EXDEV); };
    } else {
      inject(ops, f.step, 0);
    }
    ScopedFileOps guard(ops);
    auto r = WriteAtomic(target, "newer page, larger than before", kPageMode);
    ASSERT_FALSE(r) << f.step;
    EXPECT_TRUE(r.error().Message().starts_with(f.wantPrefix + dir.path() + "/.orvinta-"))
        << f.step << ": " << r.error().Message();
    EXPECT_EQ(readFile(target), "new page") << f.step;
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"r.html"}) << f.step;
  }
}

TEST(WriteAtomic, MissingFolderFailsWithoutCreatingIt) {
  TempDir dir;
  auto r = WriteAtomic(dir / "none/r.html", "x", kPageMode);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT);
  EXPECT_FALSE(exists(dir / "none"));
}

TEST(WriteAutoNamed, FailedWritesLeaveNoFile) {
  // The temporary file's steps, then (one call of each let through for the
  // temporary file) those of the in-place fallback, which changes no mode.
  for (placeMode mode : {placeMode::kRename, placeMode::kExclusive}) {
    for (const injected& f : kFailures) {
      const bool inPlace = mode == placeMode::kExclusive;
      if (inPlace && std::string_view(f.step) == "mode") continue;
      TempDir dir;
      FileOps ops = opsFor(mode);
      inject(ops, f.step, inPlace ? 1 : 0);
      ScopedFileOps guard(ops);
      auto r = WriteAutoNamed(dir.path(), "x", "a page of some length");
      ASSERT_FALSE(r) << f.step;
      const std::string where = inPlace ? dir / "x.html" : dir / ".orvinta-";
      EXPECT_TRUE(r.error().Message().starts_with(f.wantPrefix + where))
          << f.step << ": " << r.error().Message();
      EXPECT_TRUE(listDir(dir.path()).empty()) << f.step << " in mode " << static_cast<int>(mode);
    }
  }
  // A placement that fails for another reason than a taken name.
  TempDir dir;
  FileOps ops = systemFileOps();
  ops.renameNoReplace = [](const char*, const char*) { return failWith(EACCES); };
  ScopedFileOps guard(ops);
  auto r = WriteAutoNamed(dir.path(), "x", "page");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("rename " + dir.path() + "/.orvinta-"));
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(WriteAutoNamed, EightWritersInTheSameSecondGetEightNames) {
  TempDir dir;
  constexpr int kWriters = 8;
  std::vector<std::string> paths(kWriters);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      auto r = WriteAutoNamed(dir.path(), "same", "page " + std::to_string(i));
      if (r) paths[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), size_t{kWriters});
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(paths[i].empty());
    EXPECT_EQ(readFile(paths[i]), "page " + std::to_string(i));
  }
  EXPECT_EQ(listDir(dir.path()).size(), size_t{kWriters});
  EXPECT_TRUE(exists(dir / "same.html"));
  EXPECT_TRUE(exists(dir / "same-8.html"));
}

TEST(WriteAutoNamed, KilledWriterLeavesNoFinalName) {
  TempDir dir;
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child writes half of its page, tells the parent and waits to die.
    static int signalFd = sync[1];
    FileOps ops = systemFileOps();
    ops.write = [](int fd, const void* b, size_t n) -> ssize_t {
      ssize_t w = ::write(fd, b, n / 2);
      char c = 'x';
      (void)!::write(signalFd, &c, 1);
      for (;;) ::pause();
      return w;
    };
    ScopedFileOps guard(ops);
    (void)WriteAutoNamed(dir.path(), "killed", std::string(1 << 20, 'p'));
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(sync[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (const std::string& n : listDir(dir.path())) {
    EXPECT_TRUE(n.starts_with(".orvinta-")) << "only the temporary file may remain: " << n;
  }
  ::close(sync[0]);
  ::close(sync[1]);
}

// The stem of a long input name is shortened only when the page or its
// sidecar would not fit, at a character boundary, keeping kind and time.
TEST(WriteAutoNamed, LongInputNamesStillWritePageAndSidecar) {
  struct Case {
    std::string name;
    bool shortened;
  };
  const Case cases[] = {
      {std::string(246, 'n') + ".csv", true},  // 250 bytes
      {std::string(200, 'n') + ".csv", false},
      {[] {
         std::string s;
         for (int i = 0; i < 125; ++i) s += "\u044f";  // two bytes each
         return s + ".csv";
       }(),
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string stem = AutoOutStem(c.name, "report", at20260102());
    EXPECT_TRUE(stem.ends_with("-report-20260102-030405"));
    EXPECT_TRUE(base::ValidUTF8(stem));
    EXPECT_EQ(stem == outStem(c.name) + "-report-20260102-030405", !c.shortened);
    for (int n = 1; n <= 3; ++n) {
      auto page = WriteAutoNamed(dir.path(), stem, "page");
      ASSERT_TRUE(page) << page.error().Message();
      ASSERT_TRUE(WriteAtomic(SidecarPath(*page), "{}", kPageMode)) << *page;
      EXPECT_TRUE(exists(SidecarPath(*page)));
    }
    for (const std::string& f : listDir(dir.path())) EXPECT_LE(f.size(), kMaxFileNameBytes);
    EXPECT_EQ(listDir(dir.path()).size(), 6u);
  }
  // A stem given whole (not from AutoOutStem) is cut so that its names fit.
  TempDir dir;
  std::string stem(300, 's');
  auto page = WriteAutoNamed(dir.path(), stem, "page");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(WriteAtomic(SidecarPath(*page), "{}", kPageMode));
}

// The child half of the umask test: runs only when the parent starts it.
TEST(OutfileUmaskChild, WritesWithTheInheritedMask) {
  const char* dir = std::getenv("ORVINTA_UMASK_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by Outfile.Umask077GivesOwnerOnly";
  ASSERT_EQ(base::ProcessUmask(), 077u);
  ASSERT_TRUE(WriteAtomic(std::string(dir) + "/fixed.html", "page", kPageMode));
  ASSERT_TRUE(WriteAutoNamed(dir, "auto", "page"));
  FileOps ops = opsFor(placeMode::kExclusive);
  ScopedFileOps guard(ops);
  ASSERT_TRUE(WriteAutoNamed(dir, "excl", "page"));
}

TEST(Outfile, Umask077GivesOwnerOnly) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::umask(077);
    ::setenv("ORVINTA_UMASK_CHILD_DIR", dir.path().c_str(), 1);
    ::execl("/proc/self/exe", "orvinta_report_test",
            "--gtest_filter=OutfileUmaskChild.WritesWithTheInheritedMask", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const char* name : {"fixed.html", "auto.html", "excl.html"}) {
    EXPECT_EQ(modeOf(dir / name), 0600u) << name;
  }
}

}  // namespace
}  // namespace orvinta::report
