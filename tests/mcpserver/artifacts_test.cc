#include "mcpserver/artifacts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "http_fixture.h"
#include "mcpserver/http_util.h"

namespace orvinta::mcpserver {
namespace {

using testing::FakeClock;
using testing::HTTPServer;
using testing::TempDir;
using testing::writeFile;

constexpr std::string_view kPage = "<html>0123456789</html>";  // 23 bytes

void setMtime(const std::string& path, SysTime t) {
  ASSERT_TRUE(testing::setMtime(path, t)) << path;
}

SysTime mtime(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TEST(ArtifactStore, OpensCreatesAndResolvesItsRoot) {
  TempDir tmp;
  auto store = newArtifactStore(tmp / "a/b/../c", std::chrono::hours(1));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->dir(), tmp / "a/c");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/c"));

  std::filesystem::create_directory_symlink(tmp / "a/c", tmp / "link");
  auto linked = newArtifactStore(tmp / "link", std::chrono::hours(1));
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked)->dir(), tmp / "link");
  EXPECT_EQ((*linked)->rootResolved(), std::filesystem::canonical(tmp.path()).string() + "/a/c");

  writeFile(tmp / "file", "x");
  auto blocked = newArtifactStore(tmp / "file/sub", std::chrono::hours(1));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "create artifact dir " + (tmp / "file/sub") + ": mkdir " +
                                           (tmp / "file") + ": not a directory");
}

TEST(ArtifactStore, RunsGetPrivateFolders) {
  TempDir tmp;
  auto store = newArtifactStore(tmp.path(), std::chrono::hours(1));
  ASSERT_TRUE(store);
  auto a = (*store)->newRun();
  auto b = (*store)->newRun();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isRunID(a->id)) << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->dir, tmp / a->id);
  EXPECT_EQ((*store)->runDir(a->id), a->dir);
  EXPECT_TRUE(std::filesystem::is_directory(a->dir));
  for (std::string_view bad :
       {"", "0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789abcde",
        "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg"}) {
    EXPECT_FALSE(isRunID(bad)) << bad;
  }
}

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newArtifactStore(tmp_.path(), ttl_, clock_.func());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  }
  // A run folder with a page, last changed at t.
  std::string folder(std::string_view id, SysTime t) {
    std::string dir = tmp_ / id;
    std::filesystem::create_directories(dir);
    writeFile(dir + "/report.html", kPage);
    setMtime(dir, t);
    return dir;
  }

  TempDir tmp_;
  FakeClock clock_;
  base::Duration ttl_ = std::chrono::hours(1);
  std::unique_ptr<ArtifactStore> store_;
};

TEST_F(SweepTest, RemovesExactlyTheExpiredInactiveRunFolders) {
  const SysTime now = clock_.now();
  const SysTime cutoff = now - ttl_;
  std::string exact = folder("00000000000000000000000000000001", cutoff);
  std::string older = folder("00000000000000000000000000000002", cutoff - std::chrono::hours(5));
  std::string younger =
      folder("00000000000000000000000000000003", cutoff + std::chrono::microseconds(1));
  auto run = store_->newRun();
  ASSERT_TRUE(run);
  setMtime(run->dir, cutoff - std::chrono::hours(1));
  // Not the store's business: other names, a file with a run's name, a link.
  std::string other = folder("not-a-run", cutoff - std::chrono::hours(9));
  std::string upper = folder("0000000000000000000000000000000A", cutoff - std::chrono::hours(9));
  writeFile(tmp_ / "00000000000000000000000000000004", "file");
  std::filesystem::create_directory_symlink(older, tmp_ / "00000000000000000000000000000005");

  SweepResult r = store_->sweep(now);
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(r.failures, 0);
  EXPECT_FALSE(std::filesystem::exists(exact));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_TRUE(std::filesystem::exists(younger));
  EXPECT_TRUE(std::filesystem::exists(run->dir)) << "an active run stays however old it is";
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(upper));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "00000000000000000000000000000004"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ / "00000000000000000000000000000005"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path()));

  // Sweeps are a minute apart: the released run waits for the next one.
  store_->releaseRun(run->id);
  EXPECT_EQ(store_->sweep(now + std::chrono::seconds(59)).removed, 0);
  EXPECT_TRUE(std::filesystem::exists(run->dir));
  EXPECT_EQ(store_->sweep(now + std::chrono::seconds(60)).removed, 2);  // the run and "younger"
  EXPECT_FALSE(std::filesystem::exists(run->dir));
}

TEST_F(SweepTest, AnUnlistableRootCountsOneFailure) {
  std::filesystem::remove_all(tmp_.path());
  SweepResult r = store_->sweep(clock_.now());
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(r.failures, 1);
}

// The artifact route of a real server.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() : server_(standIn_.handler(), options(clock_)) {}
  static testing::HTTPServerOptions options(FakeClock& clock) {
    testing::HTTPServerOptions o;
    o.now = clock.func();
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(server_.error().empty()) << server_.error();
    auto run = server_.store().newRun();
    ASSERT_TRUE(run);
    run_ = *run;
    writeFile(run_.dir + "/report.html", kPage);
    writeFile(run_.dir + "/report.run.json", R"({"format_version":1})");
    page_ = "/artifacts/" + run_.id + "/report.html";
  }

  FakeClock clock_;
  testing::StandIn standIn_;
  HTTPServer server_;
  ArtifactStore::Run run_;
  std::string page_;
};

TEST_F(ServeTest, GetHeadAndRanges) {
  auto c = server_.client();
  auto r = c->Get(page_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPage);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
  std::string lastModified = r->get_header_value("Last-Modified");
  EXPECT_EQ(parseHTTPDate(lastModified), std::chrono::duration_cast<std::chrono::seconds>(
                                             mtime(run_.dir + "/report.html").time_since_epoch())
                                             .count());

  auto json = c->Get("/artifacts/" + run_.id + "/report.run.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");

  auto head = c->Head(page_);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), "23");
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html; charset=utf-8");

  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=6-9", 206, "0123", "bytes 6-9/23"},
      {"bytes=15-", 206, "9</html>", "bytes 15-22/23"},
      {"bytes=-7", 206, "</html>", "bytes 16-22/23"},
      {"bytes=20-1000", 206, "ml>", "bytes 20-22/23"},
      {"bytes=0-0,5-6", 200, std::string(kPage), ""},
      {"bytes=23-30", 416, "invalid range: failed to overlap\n", "bytes */23"},
  };
  for (const Case& k : cases) {
    auto rr = c->Get(page_, {{"Range", k.range}});
    ASSERT_TRUE(rr) << k.range;
    EXPECT_EQ(rr->status, k.status) << k.range;
    EXPECT_EQ(rr->body, k.body) << k.range;
    EXPECT_EQ(rr->get_header_value("Content-Range"), k.contentRange) << k.range;
  }
}

TEST_F(ServeTest, ConditionalRequests) {
  auto c = server_.client();
  std::string lm = c->Get(page_)->get_header_value("Last-Modified");
  int64_t mod = *parseHTTPDate(lm);
  std::string before = formatHTTPDate(mod - 10);
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"If-Modified-Since", lm}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lm}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", lm}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}}, 200},
      {{{"Range", "bytes=0-3"}, {"If-Range", lm}}, 206},
      {{{"Range", "bytes=0-3"}, {"If-Range", before}}, 200},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"etag\""}}, 200},
  };
  for (const Case& k : cases) {
    auto r = c->Get(page_, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.headers.begin()->first << ": " << k.headers.begin()->second;
  }
}

TEST_F(ServeTest, NotFoundPaths) {
  TempDir outside;
  writeFile(outside / "report.html", "secret");
  auto linked = server_.store().newRun();
  ASSERT_TRUE(linked);
  std::filesystem::create_symlink(outside / "report.html", linked->dir + "/report.html");
  // A run folder that is a link to a place outside the root.
  std::string linkID = "ffffffffffffffffffffffffffffffff";
  std::filesystem::create_directory_symlink(outside.path(), server_.store().dir() + "/" + linkID);
  std::filesystem::create_directories(run_.dir + "/sub");

  std::string upper = run_.id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string paths[] = {
      "/artifacts/" + upper + "/report.html",
      "/artifacts/" + run_.id.substr(1) + "/report.html",
      "/artifacts/" + run_.id + "/report.txt",
      "/artifacts/" + run_.id + "/report.html/x",
      "/artifacts/" + run_.id + "/report.html/",
      "/artifacts/" + run_.id + "/",
      "/artifacts/" + run_.id,
      "/artifacts/",
      "/artifacts/" + run_.id + "/%2e%2e/" + run_.id + "/report.html",
      "/artifacts/%2e%2e/artifacts/" + run_.id + "/report.html",
      "/artifacts/" + run_.id + "/sub",
      "/artifacts/" + linked->id + "/report.html",
      "/artifacts/" + linkID + "/report.html",
      "/artifacts/00000000000000000000000000000000/report.html",
      "/nowhere",
      "/",
  };
  auto c = server_.client();
  for (const std::string& p : paths) {
    auto r = c->Get(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(r->body, "404 page not found\n") << p;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << p;
  }
  auto post = c->Post(page_, "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  EXPECT_EQ(post->body, "method not allowed\n");
}

TEST_F(ServeTest, ExpiredFoldersAreNotServed) {
  auto c = server_.client();
  SysTime changed = mtime(run_.dir);
  // The time to live counts from the folder's last change.
  clock_.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     (changed + std::chrono::hours(1) - std::chrono::seconds(1)).time_since_epoch())
                     .count();
  EXPECT_EQ(c->Get(page_)->status, 200);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(c->Get(page_)->status, 404);
}

TEST(ServeThroughALinkedRoot, FilesAreServed) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "root");
  testing::StandIn standIn;
  testing::HTTPServerOptions o;
  o.artifactDir = tmp / "root";
  HTTPServer server(standIn.handler(), o);
  ASSERT_TRUE(server.error().empty()) << server.error();
  auto run = server.store().newRun();
  ASSERT_TRUE(run);
  writeFile(run->dir + "/report.html", kPage);
  auto r = server.client()->Get("/artifacts/" + run->id + "/report.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kPage);
}

}  // namespace
}  // namespace orvinta::mcpserver
