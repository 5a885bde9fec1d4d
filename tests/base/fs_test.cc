#include "base/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/file.h"

namespace orvinta::base {
namespace {

TEST(PathError, ReadsOpPathAndLowerCaseDescription) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {
      {ENOENT, "open x.csv: no such file or directory"},
      {EEXIST, "open x.csv: file exists"},
      {EACCES, "open x.csv: permission denied"},
      {ENOSPC, "open x.csv: no space left on device"},
      {ENAMETOOLONG, "open x.csv: file name too long"},
      {100000, "open x.csv: unknown error 100000"},
  };
  for (const Case& c : cases) {
    Error e = PathError("open", "x.csv", c.err);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(ErrnoOf(e), c.err);
    EXPECT_EQ(ErrnoOf(WithPrefix("write report in out: ", e)), c.err) << "through the chain";
  }
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
  // A call without a path names only itself.
  EXPECT_EQ(PathError("eventfd", "", EMFILE).Message(), "eventfd: too many open files");
}

TEST(PathBase, LastElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"data/sales.csv", "sales.csv"},
      {"sales.csv", "sales.csv"},
      {"/a/b/", "b"},
      {"/", "/"},
      {"///", "/"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathBase(in), want) << in;
}

TEST(ErrnoText, KeepsAnAcronymUpperCase) {
  // A leading acronym is not lowered.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST(LinkError, NamesBothPaths) {
  Error e = LinkError("rename", "a/.orvinta-1", "a/r.html", EXDEV);
  EXPECT_EQ(e.Message(), "rename a/.orvinta-1 a/r.html: invalid cross-device link");
  EXPECT_EQ(ErrnoOf(e), EXDEV);
}

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvinta-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  std::string root_;
};

TEST_F(MkdirAllTest, CreatesEachMissingComponentWithTheMode) {
  mode_t old = ::umask(022);
  std::string path = root_ + "/a//b/c/";
  ASSERT_TRUE(MkdirAll(path, 0755).has_value());
  ::umask(old);
  for (const std::string& p : {root_ + "/a", root_ + "/a/b", root_ + "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  EXPECT_TRUE(MkdirAll(root_ + "/a/b", 0755).has_value()) << "an existing folder is fine";
}

TEST_F(MkdirAllTest, FailsOnTheFirstComponentThatIsAFile) {
  std::ofstream(root_ + "/f") << "x";
  auto r = MkdirAll(root_ + "/f/g", 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mkdir " + root_ + "/f: not a directory");
  EXPECT_EQ(ErrnoOf(r.error()), ENOTDIR);
}

TEST(HomeFolder, PrefersHOME) {
  const char* old = std::getenv("HOME");
  std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", "/somewhere/home", 1);
  EXPECT_EQ(HomeFolder().value_or("none"), "/somewhere/home");
  // Without HOME the user database answers.
  ::unsetenv("HOME");
  auto fromDatabase = HomeFolder();
  EXPECT_TRUE(!fromDatabase || !fromDatabase->empty());
  if (old != nullptr) ::setenv("HOME", saved.c_str(), 1);
}

// ReadAll gives what the descriptor delivers, whole, from files of every
// size and from pipes.
TEST(ReadAll, FilesAndStreams) {
  char tmpl[] = "/tmp/orvinta-readall-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65537}, size_t{5} << 20}) {
    std::string want(size, '\0');
    for (size_t i = 0; i < size; ++i) want[i] = static_cast<char>(i * 7 % 251);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, want.data(), want.size(), 0), static_cast<ssize_t>(want.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto got = ReadAll(fd);
    ASSERT_TRUE(got) << size;
    EXPECT_TRUE(*got == want) << size;
  }
  // Read from where the descriptor stands, not from the start.
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  auto rest = ReadAll(fd);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), (size_t{5} << 20) - 10);
  ::close(fd);
  ::unlink(tmpl);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent(size_t{3} << 20, 'p');
  sent[12345] = 'q';
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      ssize_t n = ::write(fds[1], sent.data() + at, std::min<size_t>(sent.size() - at, 70000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto piped = ReadAll(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_TRUE(*piped == sent);

  // A folder and a closed descriptor fail with their error numbers.
  int dir = ::open("/tmp", O_RDONLY);
  auto d = ReadAll(dir);
  ::close(dir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "is a directory");
  EXPECT_EQ(d.error().As<FileReadError>()->Errno, EISDIR);
  auto closed = ReadAll(dir);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().As<FileReadError>()->Errno, EBADF);
}

// ReadAtMost stops at its bound, from files and from streams, and leaves the
// rest in the descriptor.
TEST(ReadAtMost, StopsAtTheBound) {
  char tmpl[] = "/tmp/orvinta-readatmost-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string content(size_t{200} << 10, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  struct Case {
    size_t max;
    size_t want;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {content.size() - 1, content.size() - 1},
      {content.size(), content.size()},
      {content.size() + 1, content.size()},
      {SIZE_MAX, content.size()},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto got = ReadAtMost(fd, c.max);
    ASSERT_TRUE(got) << c.max;
    EXPECT_TRUE(*got == content.substr(0, c.want)) << c.max;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.want)) << c.max;
  }
  ::close(fd);
  ::unlink(tmpl);

  // A stream longer than the bound: the bound, across several reads.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < content.size();) {
      ssize_t n = ::write(fds[1], content.data() + at, std::min<size_t>(content.size() - at, 9000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto piped = ReadAtMost(fds[0], 150000);
  auto rest = ReadAll(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_TRUE(*piped == content.substr(0, 150000));
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*rest == content.substr(150000));
}

// ReadBounded and ReadRegularFile refuse content past the bound: a file by
// its status, without reading (the file here is sparse and would take a
// terabyte), a stream once one byte past the bound has arrived.
TEST(ReadBounded, RefusesContentPastTheBound) {
  char tmpl[] = "/tmp/orvinta-readbounded-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  struct Case {
    off_t size;
    size_t max;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true},         {10, 10, true}, {11, 10, false}, {off_t{1} << 40, 10, false},
      {11, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    for (bool byPath : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (byPath ? " by path" : " by descriptor"));
      auto got = byPath ? ReadRegularFile(tmpl, c.max) : ReadBounded(fd, c.max);
      ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
      if (c.ok) {
        EXPECT_EQ(got->size(), static_cast<size_t>(c.size));
        continue;
      }
      EXPECT_EQ(got.error().Message(), "larger than 10 bytes");
      const auto* f = got.error().As<FileReadError>();
      ASSERT_NE(f, nullptr);
      EXPECT_TRUE(f->TooLarge);
      EXPECT_EQ(f->Size, c.size) << "the size from the status";
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "nothing was read";
    }
  }
  ::close(fd);
  ::unlink(tmpl);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    const std::string chunk(4096, 's');
    for (int i = 0; i < 16; ++i) {
      if (::write(fds[1], chunk.data(), chunk.size()) <= 0) break;
    }
    ::close(fds[1]);
  });
  auto piped = ReadBounded(fds[0], 5000);
  ASSERT_FALSE(piped);
  const auto* f = piped.error().As<FileReadError>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->TooLarge);
  EXPECT_EQ(f->Size, -1) << "a stream has no size";
  (void)ReadAll(fds[0]);  // lets the writer finish
  writer.join();
  ::close(fds[0]);

  // What is not a regular file is refused before it is read or waited on.
  const std::string fifo = std::string(tmpl) + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), std::string("/tmp"), fifo}) {
    auto r = ReadRegularFile(path, 10);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), "not a regular file");
    EXPECT_TRUE(r.error().As<FileReadError>()->NotRegular);
  }
  ::unlink(fifo.c_str());
}

// The shared read gives the bytes of the plain read, a large file mapped in
// place and a small one read, with the same bound.
TEST(ReadRegularFileShared, SameBytesMappedOrRead) {
  char tmpl[] = "/tmp/orvinta-shared-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  for (size_t size : {size_t{0}, size_t{100}, kMapMinBytes, kMapMinBytes + 4097}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, content.data(), size, 0), static_cast<ssize_t>(size));
    auto shared = ReadRegularFileShared(tmpl);
    ASSERT_TRUE(shared) << shared.error().Message();
    EXPECT_TRUE(**shared == content);
    if (size > 0) {
      auto over = ReadRegularFileShared(tmpl, size - 1);
      ASSERT_FALSE(over);
      EXPECT_TRUE(over.error().As<FileReadError>()->TooLarge);
    }
  }
  ::close(fd);
  ::unlink(tmpl);
  auto dir = ReadRegularFileShared("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "not a regular file");
}

// The file-backed memory the process holds, from its status.
size_t residentFileBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssFile:")) return std::stoul(line.substr(8)) << 10;
  }
  return 0;
}

// A file mapped for one pass holds only the pages read since they were last
// let go, and reads the same bytes after; bytes that are not mapped are
// never touched.
TEST(MapRegularFileOnce, PassedPagesAreLetGo) {
  char tmpl[] = "/tmp/orvinta-once-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const size_t size = 4 * PassedPages::kStep + 12345;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(::pwrite(fd, content.data(), size, 0), static_cast<ssize_t>(size));
  // Pages of the program itself count too: only growth is judged.
  constexpr size_t kSlack = size_t{8} << 20;
  const size_t before = residentFileBytes();
  SharedBytes mapped = MapRegularFileOnce(fd, size);
  ::close(fd);
  ::unlink(tmpl);
  ASSERT_NE(mapped, nullptr);
  const std::string_view bytes = *mapped;
  EXPECT_LT(residentFileBytes(), before + kSlack) << "nothing is entered up front";

  // A pass that lets go behind it never holds much more than a step.
  PassedPages passed(bytes);
  size_t most = 0;
  uint64_t sum = 0;
  for (size_t at = 0; at < size; at += 4096) {
    sum += static_cast<unsigned char>(bytes[at]);
    passed.Passed(at);
    if (at % (size_t{1} << 20) == 0) most = std::max(most, residentFileBytes());
  }
  EXPECT_GT(sum, 0u);
  EXPECT_LT(most, before + 2 * PassedPages::kStep + kSlack);

  // Let go of, the bytes read the same.
  ReleaseMappedPages(bytes);
  EXPECT_LT(residentFileBytes(), before + kSlack);
  EXPECT_TRUE(bytes == content);
  EXPECT_GT(residentFileBytes() + kSlack, before + size);

  // Bytes reaching past the mapping, and a string's bytes, stay as they are.
  ReleaseMappedPages(std::string_view(bytes.data(), bytes.size() + 1));
  EXPECT_GT(residentFileBytes() + kSlack, before + size);
  std::string heap = content.substr(0, 4 * 4096 + 100);
  ReleaseMappedPages(heap);
  EXPECT_TRUE(heap == content.substr(0, heap.size()));
}

// A mapped file cut short while its bytes are in use ends the process with
// the message and code given, instead of a crash.
TEST(ReadRegularFileSharedDeathTest, TruncationEndsTheProcessCleanly) {
  char tmpl[] = "/tmp/orvinta-cut-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string content(2 * kMapMinBytes, 'x');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  const std::string path = tmpl;
  EXPECT_EXIT(
      {
        auto bytes = ReadRegularFileShared(path);
        if (!bytes) std::_Exit(99);
        ExitOnVanishedPages("the input was cut short\n", 7);
        if (::truncate(path.c_str(), 0) != 0) std::_Exit(98);
        volatile char c = (**bytes)[content.size() - 1];
        (void)c;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "the input was cut short");
  ::unlink(tmpl);
}

}  // namespace
}  // namespace orvinta::base
