#pragma once

// The command tree of the program, with the rules every command of orvinta
// shares:
//  - flags are long ("--name") and local to their command: a flag of a parent
//    given before a subcommand is an error, and none is inherited;
//  - a subcommand is recognised only as the first positional argument of its
//    parent, so a data file may be called like a command when it is not the
//    first one ("./replay");
//  - a flag takes its value as "--name=value" or as the next argument,
//    whatever that looks like; a repeated flag takes its last value; a
//    boolean flag takes "=true" or "=false" (also 1/0, t/f in any case);
//  - arguments are read from left to right and the first bad one (an unknown
//    flag, a missing or unreadable value, an unexpected command) ends the
//    reading with an error; the flags of the command before it keep their
//    values, so the caller still sees what was given before the failure;
//  - every command answers "--help" and "-h", the root also "--version";
//  - the parser prints nothing itself: help and version texts go to the
//    writer given to Execute, errors come back as values.
//
//   RootCommand root("orvinta", "orvinta [flags] <data-file | ->", "Turn ...", "orvinta version
//   v1"); root.Bool("debug", &o.debug, false, "print diagnostics to stderr");
//   root.SetArgs(Positionals::kExactlyOne);
//   root.SetAction([&](Command& cmd, const std::vector<std::string>& args) { ... });
//   Command& llm = root.AddCommand("llm", "llm", "LLM configuration diagnostics");
//   auto ok = root.Execute(args, out);
//
// A tree is built once and executed once; it is not safe for concurrent use.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cli/io.h"

namespace orvinta::cli {

// How many positional arguments a command takes.
enum class Positionals : uint8_t {
  kNone,        // any positional is an unknown command
  kExactlyOne,  // "accepts 1 arg(s), received %d" otherwise
  kAny,         // every count, unchecked
};

class RootCommand;

class Command {
 public:
  using Action =
      std::function<base::Expected<void>(Command& cmd, const std::vector<std::string>& args)>;

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  virtual ~Command();

  // A subcommand under this one, living as long as the tree. usage is the
  // command's own usage text, without its parents ("replay <run-artifact.json>").
  Command& AddCommand(std::string_view name, std::string_view usage, std::string_view shortDesc);

  // Flags, named without the dashes and shown in help in declaration order.
  // A flag writes its value to target, which is set to def at once; with a
  // null target the command keeps the value itself (read it with the Flag*
  // getters). Integers are 64-bit decimal numbers with an optional sign;
  // durations use the syntax of base::ParseDuration.
  void Text(std::string_view name, std::string* target, std::string_view def,
            std::string_view help);
  void Bool(std::string_view name, bool* target, bool def, std::string_view help);
  void Int(std::string_view name, int64_t* target, int64_t def, std::string_view help);
  void Int64(std::string_view name, int64_t* target, int64_t def, std::string_view help);
  void Duration(std::string_view name, base::Duration* target, base::Duration def,
                std::string_view help);

  // kNone unless set.
  void SetArgs(Positionals rule) noexcept { args_ = rule; }
  // Without an action, the command prints its help.
  void SetAction(Action action) { action_ = std::move(action); }

  // True when the flag was given on the command line (with any value); false
  // also for a flag the command does not have.
  bool Changed(std::string_view name) const;
  bool HasFlag(std::string_view name) const;
  // A flag's current value; empty, false or 0 when the command has no flag
  // of that name and type.
  std::string FlagString(std::string_view name) const;
  bool FlagBool(std::string_view name) const;
  int64_t FlagInt(std::string_view name) const;
  int64_t FlagInt64(std::string_view name) const;
  base::Duration FlagDuration(std::string_view name) const;

  const std::string& Name() const noexcept { return name_; }
  // The names from the root down: "orvinta llm test".
  std::string Path() const;
  // The help text: the description, the usage line, the flags in
  // declaration order and the subcommands.
  std::string Help() const;

 protected:
  // usageLine is the whole usage line, with the parents' names.
  Command(Command* parent, std::string_view name, std::string_view usageLine,
          std::string_view shortDesc);

 private:
  friend class RootCommand;
  enum class Kind : uint8_t { kText, kBool, kInt, kDuration };
  struct flag {
    std::string name;
    std::string help;
    Kind kind;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    int64_t* integer = nullptr;
    base::Duration* duration = nullptr;
    // The value kept for a flag without a target.
    std::string ownText;
    bool ownBool = false;
    int64_t ownInt = 0;
    base::Duration ownDuration{0};
    bool changed = false;
  };
  // A flag as the line gave it, and the reading of one line.
  struct given;
  struct reading;

  flag& addFlag(std::string_view name, Kind kind, std::string_view help);
  const flag* findFlag(std::string_view name) const;
  flag* findFlag(std::string_view name);
  Command* findCommand(std::string_view name) const;

  Command* parent_;
  std::string name_;
  std::string usage_;
  std::string shortDesc_;
  // The line the version flag prints; empty: no version flag (every command
  // but a root with a version).
  std::string version_;
  Positionals args_ = Positionals::kNone;
  Action action_;
  // A deque, so that a flag stays where it is while the reading points at it.
  std::deque<flag> flags_;
  std::vector<std::unique_ptr<Command>> children_;
};

class RootCommand final : public Command {
 public:
  // version is the whole line the version flag prints, without its line end;
  // empty: no version flag.
  RootCommand(std::string_view name, std::string_view usage, std::string_view shortDesc,
              std::string_view version);
  ~RootCommand() override;

  // Reads args (without the program's name), then runs the chosen command's
  // action with its positional arguments and gives back its result. A help
  // or version flag prints its text to out instead. Errors of the reading
  // itself are plain errors (exit code 1): "unknown flag: --x",
  // "unknown shorthand flag: 'x' in -x", "flag needs an argument: --x",
  // "invalid argument %q for \"--x\" flag: %v",
  // "unknown command %q for %q", "flag --x of %q does not apply to %q
  // (flags are local to their command)", "accepts %d arg(s), received %d".
  base::Expected<void> Execute(const std::vector<std::string>& args, Writer& out);
};

}  // namespace orvinta::cli
