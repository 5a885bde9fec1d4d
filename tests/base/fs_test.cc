#include "base/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace orvinta::base
