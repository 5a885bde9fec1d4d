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
using testutil::writeFile;
// The writers are given texts that only bear the names of pages and run
// artifacts: no replay can be asked of them.
using writerDir = testsupport::TempDir;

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

int failWith(int err) {
  errno = err;
  return -1;
}

// Ways a writer can place a finished file: an unnamed file linked to its
// name (the system's way); and, where the file system has no unnamed files,
// a named temporary file renamed without replacing, linked when that is
// unsupported, or the name created exclusively when neither is.
enum class placeMode { kUnnamed, kRename, kLink, kExclusive };

const placeMode kAllModes[] = {placeMode::kUnnamed, placeMode::kRename, placeMode::kLink,
                               placeMode::kExclusive};

FileOps opsFor(placeMode mode) {
  FileOps ops = systemFileOps();
  if (mode != placeMode::kUnnamed) {
    ops.openUnnamed = [](const char*, mode_t) { return failWith(EOPNOTSUPP); };
  }
  if (mode == placeMode::kLink || mode == placeMode::kExclusive) {
    ops.renameNoReplace = [](const char*, const char*) { return failWith(EINVAL); };
  }
  if (mode == placeMode::kExclusive) {
    ops.link = [](const char*, const char*) { return failWith(EPERM); };
  }
  return ops;
}

TEST(WriteAutoNamed, TakesTheFirstFreeNameInEveryPlacement) {
  for (placeMode mode : kAllModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    writerDir dir;
    FileOps ops = opsFor(mode);
    ScopedFileOps guard(ops);
    std::string stem = AutoOutStem("", "report", at20260102());
    auto first = WriteAutoNamed(dir.path(), stem, "one");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*first, dir / "orvinta-report-20260102-030405.html");
    // A folder squats the "-2" name, the run artifact of an earlier page
    // (since removed) the "-3" name.
    ASSERT_EQ(::mkdir((dir / (stem + "-2.html")).c_str(), 0755), 0);
    writeFile(dir / (stem + "-3.run.json"), "older");
    auto fourth = WriteAutoNamed(dir.path(), stem, "four");
    ASSERT_TRUE(fourth) << fourth.error().Message();
    EXPECT_EQ(*fourth, dir / (stem + "-4.html"));
    EXPECT_EQ(readFile(*first), "one");
    EXPECT_EQ(readFile(*fourth), "four");
    EXPECT_EQ(readFile(dir / (stem + "-3.run.json")), "older");
    EXPECT_EQ(modeOf(*fourth), 0644u & ~base::ProcessUmask());
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{stem + "-2.html", stem + "-3.run.json",
                                                             stem + "-4.html", stem + ".html"}))
        << "no temporary file stays";
  }
}

TEST(WriteAutoNamed, MissingFolderFailsWithoutCreatingIt) {
  writerDir dir;
  auto r = WriteAutoNamed(dir / "no/such", "x", "page");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "open " + dir.path() + "/no/such/.orvinta-*: no such file or directory");
  EXPECT_FALSE(exists(dir / "no"));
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
  for (placeMode mode : {placeMode::kUnnamed, placeMode::kRename}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const bool unnamed = mode == placeMode::kUnnamed;
    writerDir dir;
    const std::string target = dir / "r.html";
    {
      FileOps ops = opsFor(mode);
      ScopedFileOps guard(ops);
      // Into a free name, then over the file there.
      ASSERT_TRUE(WriteAtomic(target, "first page", kPageMode));
      EXPECT_EQ(readFile(target), "first page");
      ASSERT_TRUE(WriteAtomic(target, "new page", kPageMode));
      EXPECT_EQ(readFile(target), "new page");
      EXPECT_EQ(modeOf(target), 0644u & ~base::ProcessUmask());
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"r.html"});
    }

    std::vector<injected> failures(std::begin(kFailures), std::end(kFailures));
    failures.push_back({"rename", "rename "});
    if (unnamed) failures.push_back({"link", "link "});
    for (const injected& f : failures) {
      const std::string_view step = f.step;
      // The close of an unnamed file comes after it has its name, when its
      // content is already flushed; there is nothing left to fail.
      if (unnamed && step == "close") continue;
      FileOps ops = opsFor(mode);
      if (step == "rename") {
        ops.rename = [](const char*, const char*) { return failWith(EXDEV); };
      } else if (step == "link") {
        ops.linkFd = [](int, const char*) { return failWith(EMLINK); };
      } else {
        inject(ops, step, 0);
      }
      bool placed = false;
      auto r = [&] {
        ScopedFileOps guard(ops);
        return WriteAtomic(target, "newer page, larger than before", kPageMode,
                           [&] { placed = true; });
      }();
      ASSERT_FALSE(r) << step;
      EXPECT_TRUE(r.error().Message().starts_with(f.wantPrefix + dir.path() + "/.orvinta-"))
          << step << ": " << r.error().Message();
      EXPECT_EQ(placed, step == "rename" || step == "link")
          << step << ": the hook runs only for complete content";
      EXPECT_EQ(readFile(target), "new page") << step;
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"r.html"}) << step;
    }
  }
}

TEST(WriteAtomic, MissingFolderFailsWithoutCreatingIt) {
  writerDir dir;
  auto r = WriteAtomic(dir / "none/r.html", "x", kPageMode);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT);
  EXPECT_FALSE(exists(dir / "none"));
}

TEST(WriteAutoNamed, FailedWritesLeaveNoFile) {
  // The temporary file's steps, then (one call of each let through for the
  // temporary file) those of the in-place fallback, which changes no mode.
  for (placeMode mode : {placeMode::kUnnamed, placeMode::kRename, placeMode::kExclusive}) {
    for (const injected& f : kFailures) {
      const std::string_view step = f.step;
      const bool inPlace = mode == placeMode::kExclusive;
      if (inPlace && step == "mode") continue;
      if (mode == placeMode::kUnnamed && step == "close") continue;
      writerDir dir;
      FileOps ops = opsFor(mode);
      inject(ops, step, inPlace ? 1 : 0);
      ScopedFileOps guard(ops);
      auto r = WriteAutoNamed(dir.path(), "x", "a page of some length");
      ASSERT_FALSE(r) << step;
      const std::string where = inPlace ? dir / "x.html" : dir / ".orvinta-";
      EXPECT_TRUE(r.error().Message().starts_with(f.wantPrefix + where))
          << step << ": " << r.error().Message();
      EXPECT_TRUE(listDir(dir.path()).empty()) << step << " in mode " << static_cast<int>(mode);
    }
  }
  // A placement that fails for another reason than a taken name.
  for (placeMode mode : {placeMode::kUnnamed, placeMode::kRename}) {
    writerDir dir;
    FileOps ops = opsFor(mode);
    ops.renameNoReplace = [](const char*, const char*) { return failWith(EACCES); };
    ops.linkFd = [](int, const char*) { return failWith(EACCES); };
    ScopedFileOps guard(ops);
    auto r = WriteAutoNamed(dir.path(), "x", "page");
    ASSERT_FALSE(r);
    const std::string want = mode == placeMode::kUnnamed
                                 ? "link " + dir.path() + "/.orvinta-* " + dir.path() + "/x.html: "
                                 : "rename " + dir.path() + "/.orvinta-";
    EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    EXPECT_TRUE(listDir(dir.path()).empty());
  }
}

// Where O_TMPFILE is refused the named temporary file takes over; any other
// failure of the open is the writer's error.
TEST(WriteAtomic, UnnamedFilesRefusedFallBackToANamedOne) {
  for (int err : {EOPNOTSUPP, EISDIR, EINVAL, ENOENT}) {
    writerDir dir;
    FileOps ops = systemFileOps();
    ops.openUnnamed = [err](const char*, mode_t) { return failWith(err); };
    std::vector<std::string> named;
    ops.mkstemp = [&named](char* tmpl) {
      int fd = systemFileOps().mkstemp(tmpl);
      named.emplace_back(tmpl);
      return fd;
    };
    ScopedFileOps guard(ops);
    ASSERT_TRUE(WriteAtomic(dir / "r.html", "page", kPageMode)) << err;
    EXPECT_EQ(readFile(dir / "r.html"), "page");
    ASSERT_EQ(named.size(), 1u) << err;
    EXPECT_TRUE(named[0].starts_with(dir / ".orvinta-")) << named[0];
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"r.html"});
  }
  writerDir dir;
  FileOps ops = systemFileOps();
  ops.openUnnamed = [](const char*, mode_t) { return failWith(EACCES); };
  ops.mkstemp = [](char*) { return failWith(EBADF); };  // must not be reached
  ScopedFileOps guard(ops);
  auto r = WriteAtomic(dir / "r.html", "page", kPageMode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir.path() + "/.orvinta-*: permission denied");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(WriteAutoNamed, EightWritersInTheSameSecondGetEightNames) {
  writerDir dir;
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

// The writers a killed process is stopped in, with what the folder held
// before.
enum class killedWriter { kAutoNamed, kAtomicOverAnOldFile, kStream };

// Forks a child that writes a large file through the writer and stops it
// with SIGKILL halfway through its first write, once the child has said so
// through a pipe; gives the folder's names afterwards.
std::vector<std::string> killMidWrite(const writerDir& dir, killedWriter which, placeMode mode) {
  int sync[2];
  if (::pipe(sync) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid < 0) return {"fork failed"};
  if (pid == 0) {
    static int signalFd = sync[1];
    FileOps ops = opsFor(mode);
    ops.write = [](int fd, const void* b, size_t n) -> ssize_t {
      ssize_t w = ::write(fd, b, n / 2);
      char c = 'x';
      (void)!::write(signalFd, &c, 1);
      for (;;) ::pause();
      return w;
    };
    ScopedFileOps guard(ops);
    const std::string big(size_t{8} << 20, 'p');
    switch (which) {
      case killedWriter::kAutoNamed:
        (void)WriteAutoNamed(dir.path(), "killed", big);
        break;
      case killedWriter::kAtomicOverAnOldFile:
        (void)WriteAtomic(dir / "old.html", big, kPageMode);
        break;
      case killedWriter::kStream:
        (void)WriteAtomicStream(dir / "old.run.json", kPageMode,
                                [&](const ChunkWriter& w) { return w(big); });
        break;
    }
    ::_exit(0);
  }
  char c;
  bool stopped = ::read(sync[0], &c, 1) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(sync[0]);
  ::close(sync[1]);
  if (!stopped || !WIFSIGNALED(status)) return {"the child was not stopped mid-write"};
  return listDir(dir.path());
}

TEST(Outfile, AKilledWriterLeavesNothing) {
  for (killedWriter which :
       {killedWriter::kAutoNamed, killedWriter::kAtomicOverAnOldFile, killedWriter::kStream}) {
    SCOPED_TRACE(static_cast<int>(which));
    writerDir dir;
    writeFile(dir / "old.html", "old page");
    writeFile(dir / "old.run.json", "old artifact");
    EXPECT_EQ(killMidWrite(dir, which, placeMode::kUnnamed),
              (std::vector<std::string>{"old.html", "old.run.json"}));
    EXPECT_EQ(readFile(dir / "old.html"), "old page");
    EXPECT_EQ(readFile(dir / "old.run.json"), "old artifact");
  }
}

// Where the file system has no unnamed files, the named temporary file is
// all a killed writer can leave: never a final name.
TEST(Outfile, AKilledFallbackWriterLeavesOnlyItsTemporaryFile) {
  for (killedWriter which : {killedWriter::kAutoNamed, killedWriter::kAtomicOverAnOldFile}) {
    SCOPED_TRACE(static_cast<int>(which));
    writerDir dir;
    writeFile(dir / "old.html", "old page");
    std::vector<std::string> left = killMidWrite(dir, which, placeMode::kRename);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".orvinta-")) << left[0];
    EXPECT_EQ(left[1], "old.html");
    EXPECT_EQ(readFile(dir / "old.html"), "old page");
  }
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
    writerDir dir;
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
  writerDir dir;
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
  writerDir dir;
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
