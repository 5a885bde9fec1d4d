// The command tree's reading of arguments: every outcome of a line (the
// error, what went to the writer, the action that ran with its arguments and
// the values the flags hold after it), and the help texts byte for byte.

#include "cli/command.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cli/io.h"

namespace orvinta::cli {
namespace {

using namespace std::chrono_literals;

// A root with one flag of each kind and subcommands with flags of their own.
struct Tree {
  // Bound to the root's "text" flag. Every expected state starts from "dflt", so registering the
  // flag writes its default over this empty initializer.
  std::string text;
  // Starts true to match the registered default. The "--on=false" cases show a true default is
  // turned off only through "=".
  bool on = true;
  bool flag = false;
  int64_t count = 0;
  // Reads "0s" through base::FormatDuration in state(). A parsed "1h30m" reads back as "1h30m0s".
  base::Duration budget{0};
  // Belongs to the leaf's "sub" flag. A case ending with "sub=s" shows that the leaf's flags are
  // written into the same Tree as the root's.
  std::string subText;
  // Each entry is one call of an action. The test loop joins the entries with newlines and
  // compares them with CommandCase::ran, so an empty list means no action ran.
  std::vector<std::string> ran;  // "<command>:<arg>|<arg>:<changed flags>"
  // The arguments are the name, the usage line, the description and the version text. kRootHelp
  // shows the description as the first line, and "--version" prints the last argument with a
  // newline.
  RootCommand root{"prog", "prog [flags] <file>", "Does things", "prog version 1"};

  // Flags are registered in the order kRootHelp lists them. The built-in help and version flags
  // always come before them in the help text.
  Tree() {
    root.Text("text", &text, "dflt", "a text");
    root.Bool("on", &on, true, "on unless told (default true)");
    root.Bool("flag", &flag, false, "a flag");
    root.Int64("count", &count, 0, "a count");
    root.Duration("budget", &budget, 0s, "a duration");
    // Any count other than one fails with "accepts 1 arg(s), received N". This check happens only
    // after the whole line has been read.
    root.SetArgs(Positionals::kExactlyOne);
    // The root records the positionals it got and which of its flags changed.
    root.SetAction(record("root"));
    // The group gets no action and no flags. A bare "group" prints kGroupHelp and returns ok.
    Command& group = root.AddCommand("group", "group", "A group");
    // The leaf's path "prog group leaf" appears in its usage line and in the errors about flags
    // that do not apply to it.
    Command& leaf = group.AddCommand("leaf", "leaf <x>", "A leaf");
    leaf.Text("sub", &subText, "", "a sub text");
    // Any count is allowed, zero included: "group leaf" runs with no arguments and records
    // "leaf::".
    leaf.SetArgs(Positionals::kAny);
    leaf.SetAction(record("leaf"));
    // SetArgs is not called for "none". A positional after it is then taken as a command name and
    // fails with "unknown command".
    Command& none = root.AddCommand("none", "none", "Takes nothing");
    // The value lives inside the command, not in a variable, so the action reads it back through
    // FlagInt. Its default of 7 shows up when no "--n" is given.
    none.Int("n", nullptr, 7, "kept by the command");
    // Names whose help column is one short of the description column and
    // exactly as wide as it.
    none.Bool("twenty-five-characters-ab", nullptr, false, "fits");
    // With the two leading spaces, this name reaches the description column with no room for a
    // separating space. kNoneHelp therefore puts "goes below" on the next line, indented 30
    // spaces.
    none.Bool("twenty-six-characters-abcd", nullptr, false, "goes below");
    // The action reports n's value, whether n was changed, and ":long" when the 25-character flag
    // is on. All of this is read through the command's getters, because no variable is bound.
    none.SetAction([this](Command& cmd, const std::vector<std::string>&) -> base::Expected<void> {
      // In the case "--n 3 --n=7" the value is back at 7 but still reads "changed". Changed tracks
      // whether a flag was given, not whether its value differs from the default.
      ran.push_back("none:" + std::to_string(cmd.FlagInt("n")) + ":" +
                    (cmd.Changed("n") ? "changed" : "default") +
                    (cmd.FlagBool("twenty-five-characters-ab") ? ":long" : ""));
      // A name of another kind, or of no flag, reads as empty.
      if (!cmd.FlagString("n").empty() || cmd.FlagInt("nope") != 0 || cmd.Changed("nope") ||
          cmd.HasFlag("nope") || !cmd.HasFlag("n")) {
        // Any getter that answers wrongly adds a second line. The joined ran text then no longer
        // equals the case's expectation.
        ran.push_back("none: wrong getter");
      }
      // An empty Expected is success, which Execute passes on as "ok".
      return {};
    });
  }

  // Builds an action that records "name:args:flags". For example, "group leaf a --sub=s b" records
  // "leaf:a|b:sub". Flags the command does not have answer false from Changed, so the same fixed
  // name list serves both the root and the leaf.
  Command::Action record(std::string name) {
    return
        [this, name](Command& cmd, const std::vector<std::string>& args) -> base::Expected<void> {
          std::string line = name + ":";
          // The separator goes before every argument but the first. An empty argument therefore
          // still leaves its place, as in "root::".
          for (size_t i = 0; i < args.size(); ++i) line += (i ? "|" : "") + args[i];
          line += ":";
          for (const char* f : {"text", "on", "flag", "count", "budget", "sub"}) {
            // A flag gets a comma only when the line doesn't already end with the colon before the
            // flag list. So "--on=true --flag=1" gives "on,flag". Setting a flag to its default
            // still counts as a change.
            if (cmd.Changed(f)) line += std::string(line.ends_with(":") ? "" : ",") + f;
          }
          ran.push_back(line);
          return {};
        };
  }

  // std::to_string of a bool gives "1" or "0", which is the form the free state() uses for "on"
  // and "flag". The two texts are compared as whole strings.
  std::string state() const {
    return "text=" + text + " on=" + std::to_string(on) + " flag=" + std::to_string(flag) +
           " count=" + std::to_string(count) + " budget=" + base::FormatDuration(budget) +
           " sub=" + subText;
  }
};

// The values of the tree's flags with some of them changed: "count=3".
std::string state(std::initializer_list<std::string> changes = {}) {
  // These are the values a fresh Tree holds after construction. They must stay in the same order
  // as Tree::state, because the test compares the texts byte for byte.
  std::vector<std::pair<std::string, std::string>> v = {
      {"text", "dflt"}, {"on", "1"}, {"flag", "0"}, {"count", "0"}, {"budget", "0s"}, {"sub", ""}};
  for (const std::string& c : changes) {
    // The key runs up to the first "=", so "text=a=b" sets text to "a=b" and "text=" sets it to
    // empty.
    const size_t eq = c.find('=');
    for (auto& [k, value] : v) {
      // A key that names no entry changes nothing, and a later change of the same key replaces an
      // earlier one.
      if (k == c.substr(0, eq)) value = c.substr(eq + 1);
    }
  }
  std::string out;
  // Entries are joined by single spaces, with none before the first entry.
  for (const auto& [k, value] : v) out += (out.empty() ? "" : " ") + k + "=" + value;
  return out;
}

// Only direct children are listed under Subcommands, so leaf does not appear. Flags without a
// value (help, version, bools) show no type word. The others show TEXT, INT or DURATION. The
// options block ends with two blank lines.
constexpr std::string_view kRootHelp =
    "Does things\n"
    "\n"
    "Usage: prog [flags] <file>\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Display program version information and exit\n"
    "  --text TEXT                 a text\n"
    "  --on                        on unless told (default true)\n"
    "  --flag                      a flag\n"
    "  --count INT                 a count\n"
    "  --budget DURATION           a duration\n"
    "\n"
    "\n"
    "Subcommands:\n"
    "  group                       A group\n"
    "  none                        Takes nothing\n"
    "\n";

// The group shows only the help flag. The root's "--version" and the root's own flags are absent.
// The usage line carries the parent's path.
constexpr std::string_view kGroupHelp =
    "A group\n"
    "\n"
    "Usage: prog group\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "\n"
    "\n"
    "Subcommands:\n"
    "  leaf                        A leaf\n"
    "\n";

// A command with no subcommands ends after the options block, with no Subcommands heading.
constexpr std::string_view kLeafHelp =
    "A leaf\n"
    "\n"
    "Usage: prog group leaf <x>\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --sub TEXT                  a sub text\n"
    "\n"
    "\n";

// Flags with no bound variable are listed like any other flag. Descriptions start at column 30
// unless the name fills the column.
constexpr std::string_view kNoneHelp =
    "Takes nothing\n"
    "\n"
    "Usage: prog none\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --n INT                     kept by the command\n"
    "  --twenty-five-characters-ab fits\n"
    "  --twenty-six-characters-abcd\n"
    "                              goes below\n"
    "\n"
    "\n";

// One line given to a fresh Tree, with everything it must produce.
struct CommandCase {
  std::vector<std::string> args;
  // "ok" when Execute succeeds, otherwise the whole error Message compared exactly.
  std::string result;    // "ok" or the error's text
  std::string ran = "";  // what the action recorded; empty: no action ran
  // Defaults to untouched flags. Failing cases keep this default unless a root flag given before
  // the bad argument was already set, as in "--count 4 --on=no".
  std::string after = state();
  // Compared exactly with everything written to the StringWriter. Help and version texts end up
  // here.
  std::string_view out = "";  // exact
};

// Each line runs on its own Tree, so no case sees the flags or recordings of another case.
TEST(Command, ReadsTheLine) {
  // Twenty digits cannot fit in int64. It is also checked apart from 9223372036854775808, which is
  // one more than the largest int64.
  const std::string tooLong = "99999999999999999999";
  const CommandCase cases[] = {
      {.args = {"f.csv"}, .result = "ok", .ran = "root:f.csv:"},
      // Values: "=" or the next argument, whatever it looks like; the last
      // one given wins.
      {.args = {"--text", "a", "--text=b", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=b"})},
      {.args = {"--text", "-x", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=-x"})},
      {.args = {"--text", "--flag", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=--flag"})},
      {.args = {"--text", "--", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=--"})},
      {.args = {"--text", "-h", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=-h"})},
      {.args = {"--text=--", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=--"})},
      {.args = {"--text=", "f"}, .result = "ok", .ran = "root:f:text", .after = state({"text="})},
      {.args = {"--text", "", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text="})},
      {.args = {"--text=a=b", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=a=b"})},
      {.args = {"--text=\"q\" 'r' {s}", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=\"q\" 'r' {s}"})},
      {.args = {"--text", " a\nb ", "f"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text= a\nb "})},
      {.args = {"f", "--text", "late"},
       .result = "ok",
       .ran = "root:f:text",
       .after = state({"text=late"})},
      // Booleans take "=" only.
      {.args = {"--flag", "f"}, .result = "ok", .ran = "root:f:flag", .after = state({"flag=1"})},
      {.args = {"--flag", "true"},
       .result = "ok",
       .ran = "root:true:flag",
       .after = state({"flag=1"})},
      {.args = {"--on=false", "f"}, .result = "ok", .ran = "root:f:on", .after = state({"on=0"})},
      {.args = {"--on=0", "--on", "f"}, .result = "ok", .ran = "root:f:on"},
      {.args = {"--on", "--on=f", "f"},
       .result = "ok",
       .ran = "root:f:on",
       .after = state({"on=0"})},
      {.args = {"--on=F", "f"}, .result = "ok", .ran = "root:f:on", .after = state({"on=0"})},
      {.args = {"--on=False", "f"}, .result = "ok", .ran = "root:f:on", .after = state({"on=0"})},
      {.args = {"--on=FALSE", "f"}, .result = "ok", .ran = "root:f:on", .after = state({"on=0"})},
      {.args = {"--on=true", "--flag=1", "f"},
       .result = "ok",
       .ran = "root:f:on,flag",
       .after = state({"flag=1"})},
      {.args = {"--flag=t", "f"}, .result = "ok", .ran = "root:f:flag", .after = state({"flag=1"})},
      {.args = {"--flag=T", "f"}, .result = "ok", .ran = "root:f:flag", .after = state({"flag=1"})},
      {.args = {"--flag=True", "f"},
       .result = "ok",
       .ran = "root:f:flag",
       .after = state({"flag=1"})},
      {.args = {"--flag=TRUE", "f"},
       .result = "ok",
       .ran = "root:f:flag",
       .after = state({"flag=1"})},
      {.args = {"--flag=false", "f"}, .result = "ok", .ran = "root:f:flag"},
      {.args = {"--on=maybe", "f"},
       .result =
           "invalid argument \"maybe\" for \"--on\" flag: not a boolean (want true or false)"},
      {.args = {"--on=", "f"},
       .result = "invalid argument \"\" for \"--on\" flag: not a boolean (want true or false)"},
      {.args = {"--on=tRUE", "f"},
       .result = "invalid argument \"tRUE\" for \"--on\" flag: not a boolean (want true or false)"},
      {.args = {"--on=yes", "f"},
       .result = "invalid argument \"yes\" for \"--on\" flag: not a boolean (want true or false)"},
      // Numbers and durations.
      {.args = {"--count", "-3", "--count=12", "f"},
       .result = "ok",
       .ran = "root:f:count",
       .after = state({"count=12"})},
      {.args = {"--count=+5", "f"},
       .result = "ok",
       .ran = "root:f:count",
       .after = state({"count=5"})},
      {.args = {"--count", "-9223372036854775808", "f"},
       .result = "ok",
       .ran = "root:f:count",
       .after = state({"count=-9223372036854775808"})},
      {.args = {"--count", "0", "f"}, .result = "ok", .ran = "root:f:count"},
      {.args = {"--count", "1.5", "f"},
       .result = "invalid argument \"1.5\" for \"--count\" flag: not a whole number"},
      {.args = {"--count", " 5", "f"},
       .result = "invalid argument \" 5\" for \"--count\" flag: not a whole number"},
      {.args = {"--count", "0x10", "f"},
       .result = "invalid argument \"0x10\" for \"--count\" flag: not a whole number"},
      {.args = {"--count=", "f"},
       .result = "invalid argument \"\" for \"--count\" flag: not a whole number"},
      {.args = {"--count", tooLong, "f"},
       .result = "invalid argument \"" + tooLong + "\" for \"--count\" flag: value out of range"},
      {.args = {"--count", "9223372036854775808", "f"},
       .result = "invalid argument \"9223372036854775808\" for \"--count\" flag: value out of "
                 "range"},
      {.args = {"--budget", "1h30m", "f"},
       .result = "ok",
       .ran = "root:f:budget",
       .after = state({"budget=1h30m0s"})},
      {.args = {"--budget=0", "f"}, .result = "ok", .ran = "root:f:budget"},
      {.args = {"--budget", "-1.5s", "f"},
       .result = "ok",
       .ran = "root:f:budget",
       .after = state({"budget=-1.5s"})},
      {.args = {"--budget", "30", "f"},
       .result = "invalid argument \"30\" for \"--budget\" flag: time: missing unit in duration "
                 "\"30\""},
      {.args = {"--budget", "", "f"},
       .result = "invalid argument \"\" for \"--budget\" flag: time: invalid duration \"\""},
      // Positionals: "-" is one, "--" ends the flags, a command name counts
      // only as the first one.
      {.args = {"--", "--flag"}, .result = "ok", .ran = "root:--flag:"},
      {.args = {"--", "--"}, .result = "ok", .ran = "root:--:"},
      {.args = {"--", "-h"}, .result = "ok", .ran = "root:-h:"},
      {.args = {"-"}, .result = "ok", .ran = "root:-:"},
      {.args = {""}, .result = "ok", .ran = "root::"},
      {.args = {"f", "--"}, .result = "ok", .ran = "root:f:"},
      {.args = {"f", "group"}, .result = "accepts 1 arg(s), received 2"},
      {.args = {"--", "group"}, .result = "ok", .ran = "root:group:"},
      {.args = {"group", "leaf", "x", "leaf"}, .result = "ok", .ran = "leaf:x|leaf:"},
      {.args = {"group", "leaf"}, .result = "ok", .ran = "leaf::"},
      {.args = {"group", "leaf", "a", "--sub=s", "b"},
       .result = "ok",
       .ran = "leaf:a|b:sub",
       .after = state({"sub=s"})},
      {.args = {}, .result = "accepts 1 arg(s), received 0"},
      {.args = {"a", "b"}, .result = "accepts 1 arg(s), received 2"},
      {.args = {"a", "b", "c"}, .result = "accepts 1 arg(s), received 3"},
      // The whole line is read before a wrong count is found.
      {.args = {"--flag"}, .result = "accepts 1 arg(s), received 0", .after = state({"flag=1"})},
      {.args = {"a", "b", "--bogus"}, .result = "unknown flag: --bogus"},
      // The first bad argument ends the reading; the flags of the root
      // before it keep their values.
      {.args = {"--bogus", "f"}, .result = "unknown flag: --bogus"},
      {.args = {"--bogus=1", "f"}, .result = "unknown flag: --bogus"},
      {.args = {"--=x", "f"}, .result = "unknown flag: --"},
      {.args = {"---x", "f"}, .result = "unknown flag: ---x"},
      {.args = {"-x", "f"}, .result = "unknown shorthand flag: 'x' in -x"},
      {.args = {"-xyz", "f"}, .result = "unknown shorthand flag: 'x' in -xyz"},
      {.args = {"-жx", "f"}, .result = "unknown shorthand flag: 'ж' in -жx"},
      {.args = {"-h=1", "f"}, .result = "unknown shorthand flag: 'h' in -h=1"},
      {.args = {"f", "--text"}, .result = "flag needs an argument: --text"},
      {.args = {"--flag", "--text", "v", "--bogus", "--count", "5"},
       .result = "unknown flag: --bogus",
       .after = state({"flag=1", "text=v"})},
      {.args = {"--count", "4", "--on=no", "--text", "v"},
       .result = "invalid argument \"no\" for \"--on\" flag: not a boolean (want true or false)",
       .after = state({"count=4"})},
      {.args = {"--bogus", "--flag"}, .result = "unknown flag: --bogus"},
      {.args = {"--bogus", "--count=x"}, .result = "unknown flag: --bogus"},
      {.args = {"--count=x", "--bogus"},
       .result = "invalid argument \"x\" for \"--count\" flag: not a whole number"},
      {.args = {"-x", "--bogus"}, .result = "unknown shorthand flag: 'x' in -x"},
      {.args = {"a", "b", "--count"}, .result = "flag needs an argument: --count"},
      // Flags are local: a parent's flag before a subcommand is refused, a
      // subcommand does not know its parent's flags, and a subcommand's
      // failure keeps nothing.
      {.args = {"--flag", "group", "leaf", "x"},
       .result = "flag --flag of \"prog\" does not apply to \"prog group leaf\" (flags are local "
                 "to their command)"},
      {.args = {"--text=a", "--flag", "group", "leaf"},
       .result = "flag --text of \"prog\" does not apply to \"prog group leaf\" (flags are local "
                 "to their command)"},
      {.args = {"--flag", "none", "--bogus"}, .result = "unknown flag: --bogus"},
      {.args = {"group", "leaf", "--flag"}, .result = "unknown flag: --flag"},
      {.args = {"group", "leaf", "--sub", "v", "--bogus"}, .result = "unknown flag: --bogus"},
      {.args = {"group", "leaf", "--sub", "v", "--", "--flag"},
       .result = "ok",
       .ran = "leaf:--flag:sub",
       .after = state({"sub=v"})},
      {.args = {"group", "bogus"}, .result = "unknown command \"bogus\" for \"prog group\""},
      {.args = {"group", "--", "leaf"}, .result = "unknown command \"leaf\" for \"prog group\""},
      {.args = {"group", "-"}, .result = "unknown command \"-\" for \"prog group\""},
      {.args = {"none", "x"}, .result = "unknown command \"x\" for \"prog none\""},
      {.args = {"none", "--help", "x"}, .result = "unknown command \"x\" for \"prog none\""},
      {.args = {"none", "x", "--bogus"}, .result = "unknown command \"x\" for \"prog none\""},
      {.args = {"none"}, .result = "ok", .ran = "none:7:default"},
      {.args = {"none", "--n", "3"}, .result = "ok", .ran = "none:3:changed"},
      {.args = {"none", "--n", "3", "--n=7", "--twenty-five-characters-ab"},
       .result = "ok",
       .ran = "none:7:changed:long"},
      // Help and version go to the writer and run no action; the first bad
      // argument still wins over them.
      {.args = {"--version"}, .result = "ok", .out = "prog version 1\n"},
      {.args = {"--version", "f"}, .result = "ok", .out = "prog version 1\n"},
      {.args = {"--version=1"}, .result = "ok", .out = "prog version 1\n"},
      {.args = {"--version=false", "f"}, .result = "ok", .ran = "root:f:"},
      {.args = {"--help", "--version"}, .result = "ok", .out = "prog version 1\n"},
      {.args = {"--version", "--help"}, .result = "ok", .out = "prog version 1\n"},
      {.args = {"--version=false", "--help"}, .result = "ok", .out = kRootHelp},
      {.args = {"--version", "--version=0", "-h"}, .result = "ok", .out = kRootHelp},
      {.args = {"--version=maybe"},
       .result =
           "invalid argument \"maybe\" for \"--version\" flag: not a boolean (want true or false)"},
      {.args = {"--version", "--bogus"}, .result = "unknown flag: --bogus"},
      {.args = {"none", "--version"}, .result = "unknown flag: --version"},
      // A version flag before a subcommand is dropped.
      {.args = {"--version", "group", "leaf", "x"}, .result = "ok", .ran = "leaf:x:"},
      {.args = {"--help"}, .result = "ok", .out = kRootHelp},
      {.args = {"-h"}, .result = "ok", .out = kRootHelp},
      {.args = {"--help=true", "a", "b"}, .result = "ok", .out = kRootHelp},
      {.args = {"--help", "--help=0", "f"}, .result = "ok", .ran = "root:f:"},
      {.args = {"--help=no"},
       .result = "invalid argument \"no\" for \"--help\" flag: not a boolean (want true or false)"},
      {.args = {"--help", "--bogus"}, .result = "unknown flag: --bogus"},
      {.args = {"--bogus", "--help"}, .result = "unknown flag: --bogus"},
      {.args = {"--help", "f", "--text"}, .result = "flag needs an argument: --text"},
      {.args = {"--text", "v", "-h"}, .result = "ok", .after = state({"text=v"}), .out = kRootHelp},
      {.args = {"--", "--help"}, .result = "ok", .ran = "root:--help:"},
      // Help before a subcommand is the subcommand's, and forgives the
      // parent's flags.
      {.args = {"--help", "group"}, .result = "ok", .out = kGroupHelp},
      {.args = {"--flag", "group", "-h"},
       .result = "ok",
       .after = state({"flag=1"}),
       .out = kGroupHelp},
      {.args = {"group", "--help", "leaf"}, .result = "ok", .out = kLeafHelp},
      {.args = {"group", "leaf", "-h"}, .result = "ok", .out = kLeafHelp},
      {.args = {"group", "leaf", "x", "--help=t"}, .result = "ok", .out = kLeafHelp},
      {.args = {"none", "-h"}, .result = "ok", .out = kNoneHelp},
      // A command without an action shows its help.
      {.args = {"group"}, .result = "ok", .out = kGroupHelp},
  };
  // A failing case names its arguments in the trace, and the loop goes on to the next case.
  for (const CommandCase& c : cases) {
    std::string joined;
    // Each argument is put in brackets, so empty arguments and arguments with spaces or newlines
    // can be told apart in the trace.
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Tree t;
    StringWriter out;
    // Execute is given the arguments without the program name. It reports errors through the
    // returned Expected rather than through the writer.
    auto r = t.root.Execute(c.args, out);
    // A successful result converts to true. Only a failed result carries an error whose message
    // can be compared.
    EXPECT_EQ(r ? "ok" : r.error().Message(), c.result);
    EXPECT_EQ(out.Text(), c.out);
    std::string ran;
    // The recorded lines are joined the same way the expected ran text is written, so an empty
    // result means no action was called.
    for (const std::string& line : t.ran) ran += (ran.empty() ? "" : "\n") + line;
    EXPECT_EQ(ran, c.ran);
    // This compares the values bound to the Tree's members after Execute, whether the line
    // succeeded or failed.
    EXPECT_EQ(t.state(), c.after);
  }
}

// Help gives the same text that "--help" writes, and this works without executing anything.
TEST(Command, HelpIsTheCommandsOwn) {
  Tree t;
  EXPECT_EQ(t.root.Help(), kRootHelp);
  // The root's path is its bare name, which subcommand paths such as "prog group" begin with.
  EXPECT_EQ(t.root.Path(), "prog");

  // A root without a description or a version flag.
  RootCommand bare("bare", "bare <x>", "", "");
  // Positionals are set to kAny and no action is set. Neither of them changes the help text shown
  // below.
  bare.SetArgs(Positionals::kAny);
  EXPECT_EQ(bare.Help(),
            "Usage: bare <x>\n"
            "\n"
            "Options:\n"
            "  -h,--help                   Print this help message and exit\n"
            "\n"
            "\n");
  StringWriter out;
  // Without a version text, "--version" is an ordinary unknown flag.
  auto r = bare.Execute({"--version"}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown flag: --version");
  // A failed Execute writes nothing, so the error text comes only from the result.
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace orvinta::cli
