// The command tree's reading of arguments.

#include "cli/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/io.h"

namespace orvinta::cli {
namespace {

using namespace std::chrono_literals;

// A root with one flag of each kind and a subcommand with its own flag.
struct Tree {
  std::string text;
  bool on = true;
  bool flag = false;
  int64_t count = 0;
  base::Duration budget{0};
  std::string subText;
  std::vector<std::string> ran;  // "<command path>:<arg>|<arg>"
  RootCommand root{"prog", "prog [flags] <file>", "Does things", "prog version 1"};

  Tree() {
    root.Text("text", &text, "dflt", "a text");
    root.Bool("on", &on, true, "on unless told (default true)");
    root.Bool("flag", &flag, false, "a flag");
    root.Int64("count", &count, 0, "a count");
    root.Duration("budget", &budget, 0s, "a duration");
    root.SetArgs(Positionals::kExactlyOne);
    root.SetAction(record("root"));
    Command& group = root.AddCommand("group", "group", "A group");
    Command& leaf = group.AddCommand("leaf", "leaf <x>", "A leaf");
    leaf.Text("sub", &subText, "", "a sub text");
    leaf.SetArgs(Positionals::kAny);
    leaf.SetAction(record("leaf"));
    Command& none = root.AddCommand("none", "none", "Takes nothing");
    none.Int("n", nullptr, 7, "kept by the command");
    none.SetAction([this](Command& cmd, const std::vector<std::string>&) -> base::Expected<void> {
      ran.push_back("none:" + std::to_string(cmd.FlagInt("n")) + ":" +
                    (cmd.Changed("n") ? "changed" : "default"));
      return {};
    });
  }

  Command::Action record(std::string name) {
    return
        [this, name](Command& cmd, const std::vector<std::string>& args) -> base::Expected<void> {
          std::string line = name + ":";
          for (size_t i = 0; i < args.size(); ++i) line += (i ? "|" : "") + args[i];
          if (cmd.Changed("on")) line += ":on-changed";
          ran.push_back(line);
          return {};
        };
  }

  std::string run(const std::vector<std::string>& args, StringWriter* out = nullptr) {
    StringWriter local;
    auto r = root.Execute(args, out != nullptr ? *out : local);
    return r ? "ok" : r.error().Message();
  }
};

TEST(Command, ReadsFlagsAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::string result;
    std::string ran;
    std::string text = "dflt";
    bool on = true;
    int64_t count = 0;
    base::Duration budget{0};
  };
  const Case cases[] = {
      {.args = {"f.csv"}, .result = "ok", .ran = "root:f.csv"},
      {.args = {"--text", "a", "--text=b", "f"}, .result = "ok", .ran = "root:f", .text = "b"},
      {.args = {"--text", "-x", "f"}, .result = "ok", .ran = "root:f", .text = "-x"},
      {.args = {"--text", "--flag", "f"}, .result = "ok", .ran = "root:f", .text = "--flag"},
      {.args = {"--text=", "f"}, .result = "ok", .ran = "root:f", .text = ""},
      {.args = {"--text", "", "f"}, .result = "ok", .ran = "root:f", .text = ""},
      {.args = {"--text=a=b", "f"}, .result = "ok", .ran = "root:f", .text = "a=b"},
      {.args = {"--on=false", "f"}, .result = "ok", .ran = "root:f:on-changed", .on = false},
      {.args = {"--on=0", "--on", "f"}, .result = "ok", .ran = "root:f:on-changed", .on = true},
      {.args = {"--on=F", "f"}, .result = "ok", .ran = "root:f:on-changed", .on = false},
      {.args = {"--count", "-3", "--count=12", "f"}, .result = "ok", .ran = "root:f", .count = 12},
      {.args = {"--budget", "1h30m", "f"}, .result = "ok", .ran = "root:f", .budget = 90min},
      {.args = {"--", "--flag"}, .result = "ok", .ran = "root:--flag"},
      {.args = {"-"}, .result = "ok", .ran = "root:-"},
      // A command name counts only as the first positional.
      {.args = {"f", "group"}, .result = "accepts 1 arg(s), received 2"},
      {.args = {"--", "group"}, .result = "ok", .ran = "root:group"},
      {.args = {"group", "leaf", "x", "leaf"}, .result = "ok", .ran = "leaf:x|leaf"},
      {.args = {}, .result = "accepts 1 arg(s), received 0"},
      {.args = {"a", "b"}, .result = "accepts 1 arg(s), received 2"},
      {.args = {"--bogus", "f"}, .result = "unknown flag: --bogus"},
      {.args = {"--bogus=1", "f"}, .result = "unknown flag: --bogus"},
      {.args = {"-x", "f"}, .result = "unknown shorthand flag: 'x' in -x"},
      {.args = {"f", "--text"}, .result = "flag needs an argument: --text"},
      {.args = {"--on=maybe", "f"},
       .result =
           "invalid argument \"maybe\" for \"--on\" flag: not a boolean (want true or false)"},
      {.args = {"--count", "1.5", "f"},
       .result = "invalid argument \"1.5\" for \"--count\" flag: not a whole number"},
      {.args = {"--count", "99999999999999999999", "f"},
       .result = "invalid argument \"99999999999999999999\" for \"--count\" flag: value out of "
                 "range"},
      {.args = {"--budget", "30", "f"},
       .result = "invalid argument \"30\" for \"--budget\" flag: time: missing unit in duration "
                 "\"30\""},
      // Flags are local: a parent's flag before a subcommand is refused, a
      // subcommand does not know its parent's flags.
      {.args = {"--flag", "group", "leaf", "x"},
       .result = "flag --flag of \"prog\" does not apply to \"prog group leaf\" (flags are local "
                 "to their command)"},
      {.args = {"group", "leaf", "--flag"}, .result = "unknown flag: --flag"},
      {.args = {"group", "leaf", "--sub", "v", "--", "--flag"},
       .result = "ok",
       .ran = "leaf:--flag"},
      {.args = {"group", "bogus"}, .result = "unknown command \"bogus\" for \"prog group\""},
      {.args = {"none", "x"}, .result = "unknown command \"x\" for \"prog none\""},
      {.args = {"none"}, .result = "ok", .ran = "none:7:default"},
      {.args = {"none", "--n", "3"}, .result = "ok", .ran = "none:3:changed"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Tree t;
    EXPECT_EQ(t.run(c.args), c.result);
    EXPECT_EQ(t.ran.empty() ? "" : t.ran.front(), c.ran);
    if (c.result == "ok" && c.ran.starts_with("root")) {
      EXPECT_EQ(t.text, c.text);
      EXPECT_EQ(t.on, c.on);
      EXPECT_EQ(t.count, c.count);
      EXPECT_EQ(t.budget, c.budget);
    }
  }
}

TEST(Command, FlagsBeforeAFailureKeepTheirValues) {
  Tree t;
  EXPECT_EQ(t.run({"--flag", "--text", "v", "--bogus", "--count", "5"}), "unknown flag: --bogus");
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.text, "v");
  EXPECT_EQ(t.count, 0);
  EXPECT_TRUE(t.ran.empty());

  Tree u;
  EXPECT_EQ(u.run({"--bogus", "--flag"}), "unknown flag: --bogus");
  EXPECT_FALSE(u.flag);

  // The whole line is read before a wrong count is found.
  Tree w;
  EXPECT_EQ(w.run({"--flag"}), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(w.flag);
}

TEST(Command, HelpAndVersionGoToTheWriter) {
  {
    Tree t;
    StringWriter out;
    EXPECT_EQ(t.run({"--version"}, &out), "ok");
    EXPECT_EQ(out.Text(), "prog version 1\n");
    EXPECT_TRUE(t.ran.empty());
  }
  {
    Tree t;
    StringWriter out;
    EXPECT_EQ(t.run({"--help"}, &out), "ok");
    EXPECT_TRUE(out.Text().starts_with("Does things\n\nUsage: prog [flags] <file>\n"))
        << out.Text();
    EXPECT_NE(out.Text().find("on unless told (default true)\n"), std::string::npos);
    EXPECT_EQ(out.Text().find("(default true) ["), std::string::npos);
  }
  {
    Tree t;
    StringWriter out;
    EXPECT_EQ(t.run({"group", "leaf", "-h"}, &out), "ok");
    EXPECT_NE(out.Text().find("Usage: prog group leaf <x>\n"), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find("--sub"), std::string::npos);
    EXPECT_EQ(out.Text().find("--flag"), std::string::npos);
  }
  {
    // A command without an action shows its help.
    Tree t;
    StringWriter out;
    EXPECT_EQ(t.run({"group"}, &out), "ok");
    EXPECT_NE(out.Text().find("Usage: prog group\n"), std::string::npos) << out.Text();
    EXPECT_NE(out.Text().find("leaf"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvinta::cli
