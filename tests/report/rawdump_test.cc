/*
 * Tests the store that keeps raw model replies as files: blank replies are skipped, files are
 * numbered per phase, clearing removes them, and long replies are cut on a UTF-8 boundary with a
 * mark. They also cover a name that clashes with an older file, stems too long for a file name,
 * and folder creation and write failures, which only warn. The last tests reach the run's store
 * through the run services, whose output settings decide the folder and stem. File operations are
 * swapped in scopes to force write and removal errors.
 */
#include "report/internal/rawdump.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fs.h"
#include "base/utf8.h"
#include "report/internal/outfile.h"
#include "report/internal/services.h"
#include "report/outfile.h"
#include "test_util.h"

namespace orvinta::report {
namespace {

using testutil::exists;
using testutil::listDir;
using testutil::modeOf;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Collects warning lines. The callback captures this object, so it must outlive any store it is
// given to.
struct warnings {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// The same stem the run services derive for input "x.csv" on the fixed clock, as the last test
// checks.
constexpr std::string_view kRawStem = "x-raw-20250101-120000";

TEST(RawDump, SavesNumbersAndClears) {
  TempDir dir;
  warnings w;
  rawDump store(dir.path(), std::string(kRawStem), false, w.fn());
  // Neither a whitespace-only reply nor an empty phase name writes a file or uses up an attempt
  // number.
  store.save("page", " \n\t ");
  store.save("", "text");
  EXPECT_TRUE(listDir(dir.path()).empty()) << "blank text or no phase: no file, no number";

  store.save("page", "  first reply\n");
  store.save("page", "second");
  store.save("findings", "other");
  const std::string p1 = dir / "x-raw-20250101-120000.page.attempt1.raw.txt";
  const std::string p2 = dir / "x-raw-20250101-120000.page.attempt2.raw.txt";
  EXPECT_EQ(store.kept("page"), (std::vector<std::string>{p1, p2}));
  EXPECT_EQ(readFile(p1), "  first reply\n") << "stored exactly as received";
  // Dump files are created with mode 0600.
  EXPECT_EQ(modeOf(p1), 0600u);

  // Clearing one phase deletes its files and its list but keeps its counter, so the next save is
  // attempt 3.
  store.clear("page");
  EXPECT_FALSE(exists(p1));
  EXPECT_FALSE(exists(p2));
  EXPECT_TRUE(store.kept("page").empty());
  EXPECT_EQ(store.kept("findings").size(), 1u) << "other phases keep theirs";
  store.save("page", "third");
  EXPECT_EQ(store.kept("page"),
            std::vector<std::string>{dir / "x-raw-20250101-120000.page.attempt3.raw.txt"})
      << "numbering goes on after clear";
  EXPECT_TRUE(w.lines.empty());
}

TEST(RawDump, LongRepliesAreCutOnACharacterBoundary) {
  // 600000 bytes of two-byte characters whose cut falls mid-character.
  std::string text = "a";
  while (text.size() < 600000) text += "\u044f";
  // The leading "a" shifts the two-byte characters, so the byte at the cap is a continuation byte
  // and a plain cut would split a character.
  ASSERT_EQ(static_cast<unsigned char>(text[kMaxDumpBytes]) & 0xC0, 0x80);
  std::string got = dumpContent(text);
  ASSERT_TRUE(got.ends_with(kDumpTruncatedMark));
  std::string body = got.substr(0, got.size() - kDumpTruncatedMark.size());
  // The cut steps back one byte to the character boundary before the mark is added.
  EXPECT_EQ(body.size(), kMaxDumpBytes - 1);
  EXPECT_TRUE(base::ValidUTF8(body));
  EXPECT_EQ(body, text.substr(0, body.size()));
  // A reply of exactly the cap is returned unchanged, without a mark.
  EXPECT_EQ(dumpContent(text.substr(0, kMaxDumpBytes)), text.substr(0, kMaxDumpBytes));
}

TEST(RawDump, ClashesTakeTheNextSuffix) {
  TempDir dir;
  // An older file with the same name is left alone, and the new dump gets "-r2" before ".txt".
  writeFile(dir / "x-raw-20250101-120000.page.attempt1.raw.txt", "older run");
  rawDump store(dir.path(), std::string(kRawStem), false, nullptr);
  store.save("page", "reply");
  EXPECT_EQ(store.kept("page"),
            std::vector<std::string>{dir / "x-raw-20250101-120000.page.attempt1.raw-r2.txt"});
  EXPECT_EQ(readFile(dir / "x-raw-20250101-120000.page.attempt1.raw.txt"), "older run");

  // Every one of the 65 names taken: given up with the last name tried.
  TempDir full;
  const std::string base = full / "d.raw.txt";
  writeFile(base, "");
  // The base name plus "-r2" to "-r65" fill all 65 names, so the exclusive write fails with EEXIST
  // and reports the last path it tried.
  for (int k = 2; k <= kMaxDumpNames; ++k)
    writeFile(full / ("d.raw-r" + std::to_string(k) + ".txt"), "");
  dumpWrite r = writeDumpExclusive(base, "x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.path, full / "d.raw-r65.txt");
  EXPECT_EQ(base::ErrnoOf(*r.err), EEXIST);
}

TEST(RawDump, LongStemsStillFit) {
  TempDir dir;
  std::string stem;
  // 240 bytes of two-byte characters; the store must shorten the stem so the name still fits,
  // stays valid UTF-8 and keeps its phase and attempt tail.
  for (int i = 0; i < 120; ++i) stem += "\u044f";  // 240 bytes
  stem += "-raw-20250101-120000";
  warnings w;
  rawDump store(dir.path(), stem, false, w.fn());
  store.save("analysis-brief", "reply");
  ASSERT_EQ(store.kept("analysis-brief").size(), 1u) << (w.lines.empty() ? "" : w.lines[0]);
  const std::string name = listDir(dir.path())[0];
  // The 4 spare bytes are the length of "-r65", the longest clash suffix.
  EXPECT_LE(name.size() + 4, kMaxFileNameBytes);
  EXPECT_TRUE(base::ValidUTF8(name));
  EXPECT_TRUE(name.ends_with(".analysis-brief.attempt1.raw.txt"));
}

TEST(RawDump, FailuresOnlyWarn) {
  TempDir dir;
  warnings w;
  // A fixed output path in a missing folder: the folder is never created.
  rawDump missing(dir / "none", std::string(kRawStem), false, w.fn());
  missing.save("page", "reply");
  EXPECT_FALSE(exists(dir / "none"));
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0], "orvinta: cannot write raw dump " + dir.path() +
                            "/none/x-raw-20250101-120000.page.attempt1.raw.txt: open " +
                            dir.path() +
                            "/none/x-raw-20250101-120000.page.attempt1.raw.txt: no such file or "
                            "directory\n");
  EXPECT_TRUE(missing.kept("page").empty());

  // An output folder is created, unless a file stands in its way.
  rawDump created(dir / "out/dumps", std::string(kRawStem), true, w.fn());
  created.save("extract", "reply");
  EXPECT_EQ(created.kept("extract").size(), 1u);
  writeFile(dir / "file", "");
  // Creating "file/sub" fails at its parent, which is a regular file, and the warning names that
  // mkdir.
  rawDump blocked(dir / "file/sub", std::string(kRawStem), true, w.fn());
  blocked.save("extract", "reply");
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[1], "orvinta: cannot create raw dump dir " + dir.path() + "/file/sub: mkdir " +
                            dir.path() + "/file: not a directory\n");

  // A failed write removes its file; a removal that fails keeps the name.
  {
    FileOps ops = systemFileOps();
    ops.write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    // ScopedFileOps swaps the store's file operations for this scope only; the failed write leaves
    // no file and adds nothing to the list.
    ScopedFileOps guard(ops);
    created.save("extract", "second");
  }
  EXPECT_EQ(created.kept("extract").size(), 1u);
  EXPECT_EQ(listDir(dir / "out/dumps").size(), 1u);
  {
    FileOps ops = systemFileOps();
    ops.unlink = [](const char*) {
      errno = EACCES;
      return -1;
    };
    ScopedFileOps guard(ops);
    // A removal that fails keeps the path in the list and warns, naming it.
    created.clear("extract");
  }
  EXPECT_EQ(created.kept("extract").size(), 1u);
  EXPECT_EQ(w.lines.back(), "orvinta: cannot remove raw dump(s) of the succeeded phase: " +
                                created.kept("extract")[0] + "\n");
}

// One save into a fresh folder: what lands on disk and what is warned.
TEST(RawDump, SaveCases) {
  std::string longText = "b";
  while (longText.size() < 600000) longText += "\u20ac";  // three bytes a character
  // The expected content of the over-size case, cut the same way the store cuts it.
  const std::string cut = dumpContent(longText);
  struct Case {
    const char* name;
    std::string sub;    // the store's folder under the temporary one
    bool mkdir;         // the store creates its folder
    std::string clash;  // an older file in the folder, or none
    std::string text;
    std::vector<std::string> files;  // the folder's files afterwards
    std::string content;             // of the new dump
    std::string warnStart;           // the one warning, or none
  };
  const std::string first = std::string(kRawStem) + ".page.attempt1.raw.txt";
  const std::string second = std::string(kRawStem) + ".page.attempt1.raw-r2.txt";
  // In the clash case the expected listing puts "raw-r2" before "raw." because '-' sorts before
  // '.'.
  const Case cases[] = {
      {"blank", "", false, "", " \n\t\r\n ", {}, "", ""},
      {"as received", "", false, "", "\n {\"a\": 1}\n", {first}, "\n {\"a\": 1}\n", ""},
      {"600000 bytes", "", false, "", longText, {first}, cut, ""},
      {"a clash", "", false, first, "reply", {second, first}, "reply", ""},
      {"a missing folder of a fixed output",
       "out",
       false,
       "",
       "reply",
       {},
       "",
       "orvinta: cannot write raw dump "},
      {"a missing output folder is created", "auto/deep", true, "", "reply", {first}, "reply", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    warnings w;
    const std::string folder = c.sub.empty() ? dir.path() : dir / c.sub;
    // Clash files go into the temporary root, which is the store's folder in every clash case.
    if (!c.clash.empty()) writeFile(dir / c.clash, "older");
    rawDump store(folder, std::string(kRawStem), c.mkdir, w.fn());
    store.save("page", c.text);
    EXPECT_EQ(listDir(folder), c.files) << c.name;
    if (c.warnStart.empty()) {
      EXPECT_TRUE(w.lines.empty()) << c.name << ": " << w.lines[0];
    } else {
      ASSERT_EQ(w.lines.size(), 1u) << c.name;
      EXPECT_TRUE(w.lines[0].starts_with(c.warnStart)) << c.name << ": " << w.lines[0];
      EXPECT_FALSE(exists(folder)) << c.name << ": the folder of a fixed output is not made";
    }
    std::vector<std::string> kept = store.kept("page");
    // Cases that write nothing save once more: on a working folder that save gets attempt 1, which
    // shows the blank reply took no number.
    if (c.content.empty()) {
      EXPECT_TRUE(kept.empty()) << c.name;
      store.save("page", "next");
      if (c.warnStart.empty()) {
        EXPECT_EQ(store.kept("page"), std::vector<std::string>{folder + "/" + first})
            << c.name << ": a blank reply takes no number";
      }
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(readFile(kept[0]), c.content) << c.name;
    EXPECT_EQ(modeOf(kept[0]), 0600u) << c.name;
    if (c.mkdir) {
      // A folder the store creates gets mode 0755.
      EXPECT_EQ(modeOf(folder), 0755u) << c.name;
    }
    // An over-size reply stays within the cap plus the mark, and is valid UTF-8 ending in the
    // mark.
    if (c.text.size() > kMaxDumpBytes) {
      const std::string got = readFile(kept[0]);
      EXPECT_LE(got.size(), kMaxDumpBytes + kDumpTruncatedMark.size()) << c.name;
      EXPECT_TRUE(base::ValidUTF8(got)) << c.name;
      EXPECT_TRUE(got.ends_with(kDumpTruncatedMark)) << c.name;
    }
  }
}

// A progress sink that keeps only the message lines.
struct messages : Progress {
  std::vector<std::string> lines;
  void Done() override {}
  void Fail() override {}
  void Message(std::string_view l) override { lines.emplace_back(l); }
  void Start(std::string_view) override {}
  void Update(std::string_view) override {}
};

// A run's services for the output settings, on a fixed clock.
struct services {
  Seams seams;
  runConfig cfg;
  runServices svc;

  services(const std::string& out, const std::string& outDir, std::string inputName, messages* sink)
      : seams(fixedClock()),
        cfg(config(out, outDir, std::move(inputName))),
        svc(cfg, *sink, &seams) {
    svc.openRawDumps();
  }
  static Seams fixedClock() {
    Seams s;
    s.LocalNow = [] { return base::Time::FromCivil(2025, 1, 1, 12, 0, 0, 0, 0, "UTC"); };
    return s;
  }
  static runConfig config(const std::string& out, const std::string& outDir,
                          std::string inputName) {
    Options opts;
    opts.Out = out;
    opts.OutDir = outDir;
    return makeRunConfig(Runner{}, std::move(opts), std::move(inputName));
  }
};

TEST(RawDump, TheRunsStoreFollowsItsOutput) {
  TempDir dir;
  messages sink;
  // With a fixed output file, dumps go next to it, and the stem comes from the input's base name
  // alone, so "in/x.csv" gives the same stem as "x.csv".
  services fixed(dir / "pages/r.html", "", "in/x.csv", &sink);
  EXPECT_EQ(fixed.svc.rawDumps()->dir(), dir / "pages");
  EXPECT_EQ(fixed.svc.rawDumps()->stem(), kRawStem);

  services automatic("", dir / "auto", "x.csv", &sink);
  runServices& svc = automatic.svc;
  plan::Page page;
  page.Title = "a <b> & c";
  // A rejected page is dumped as JSON with '<', '>' and '&' escaped and absent sections written as
  // null; a null page writes nothing.
  svc.dumpRejectedPage(&page);
  svc.dumpRejectedPage(nullptr);
  ASSERT_EQ(svc.rawDumps()->kept("page").size(), 1u);
  const std::string dump = svc.rawDumps()->kept("page")[0];
  EXPECT_EQ(readFile(dump), R"({"title":"a \u003cb\u003e \u0026 c","sections":null})");
  // Only the phase that has dumps prints the diagnosis line; "findings" has none and prints
  // nothing.
  svc.rawPhaseFailed("page");
  svc.rawPhaseFailed("findings");
  EXPECT_EQ(sink.lines,
            std::vector<std::string>{
                "orvinta: raw responses of the failed phase saved for diagnosis: " + dump + "\n"});
}

}  // namespace
}  // namespace orvinta::report
