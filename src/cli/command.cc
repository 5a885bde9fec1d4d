#include "cli/command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace orvinta::cli {

namespace {

constexpr std::string_view kHelpFlag = "help";
constexpr std::string_view kHelpShort = "-h";
constexpr std::string_view kVersionFlag = "version";
constexpr std::string_view kHelpFlagHelp = "Print this help message and exit";
constexpr std::string_view kVersionFlagHelp = "Display program version information and exit";
// Where the descriptions of the help's flags and subcommands begin.
constexpr size_t kHelpColumn = 30;

// The texts a boolean flag takes after "=".
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::nullopt;
}

base::Error invalidArgument(std::string_view value, std::string_view flag, std::string_view why) {
  return base::Error("invalid argument " + base::Quote(value) + " for \"--" + std::string(flag) +
                     "\" flag: " + std::string(why));
}

base::Error notABoolean(std::string_view value, std::string_view flag) {
  return invalidArgument(value, flag, "not a boolean (want true or false)");
}

// One row of a help table: the name indented in a column of its own and the
// description after it, or below it when the name fills the column.
void helpRow(std::string& out, std::string_view name, std::string_view desc) {
  std::string cell = "  " + std::string(name);
  if (cell.size() < kHelpColumn) {
    cell.append(kHelpColumn - cell.size(), ' ');
  } else if (!desc.empty()) {
    cell += '\n';
    cell.append(kHelpColumn, ' ');
  }
  out += cell;
  out += desc;
  out += '\n';
}

}  // namespace

// ---- Command ----

Command::Command(Command* parent, std::string_view name, std::string_view usageLine,
                 std::string_view shortDesc)
    : parent_(parent), name_(name), usage_(usageLine), shortDesc_(shortDesc) {}

Command::~Command() = default;

Command& Command::AddCommand(std::string_view name, std::string_view usage,
                             std::string_view shortDesc) {
  const std::string usageLine = Path() + " " + std::string(usage);
  children_.push_back(std::unique_ptr<Command>(new Command(this, name, usageLine, shortDesc)));
  return *children_.back();
}

Command::flag& Command::addFlag(std::string_view name, Kind kind, std::string_view help) {
  flag& f = flags_.emplace_back();
  f.name = std::string(name);
  f.help = std::string(help);
  f.kind = kind;
  return f;
}

void Command::Text(std::string_view name, std::string* target, std::string_view def,
                   std::string_view help) {
  flag& f = addFlag(name, Kind::kText, help);
  f.text = target != nullptr ? target : &f.ownText;
  *f.text = std::string(def);
}

void Command::Bool(std::string_view name, bool* target, bool def, std::string_view help) {
  flag& f = addFlag(name, Kind::kBool, help);
  f.boolean = target != nullptr ? target : &f.ownBool;
  *f.boolean = def;
}

void Command::Int(std::string_view name, int64_t* target, int64_t def, std::string_view help) {
  flag& f = addFlag(name, Kind::kInt, help);
  f.integer = target != nullptr ? target : &f.ownInt;
  *f.integer = def;
}

void Command::Int64(std::string_view name, int64_t* target, int64_t def, std::string_view help) {
  Int(name, target, def, help);
}

void Command::Duration(std::string_view name, base::Duration* target, base::Duration def,
                       std::string_view help) {
  flag& f = addFlag(name, Kind::kDuration, help);
  f.duration = target != nullptr ? target : &f.ownDuration;
  *f.duration = def;
}

const Command::flag* Command::findFlag(std::string_view name) const {
  for (const flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Command::flag* Command::findFlag(std::string_view name) {
  return const_cast<flag*>(std::as_const(*this).findFlag(name));
}

Command* Command::findCommand(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const flag* f = findFlag(name);
  return f != nullptr && f->changed;
}

bool Command::HasFlag(std::string_view name) const { return findFlag(name) != nullptr; }

std::string Command::FlagString(std::string_view name) const {
  const flag* f = findFlag(name);
  return f != nullptr && f->kind == Kind::kText ? *f->text : std::string();
}

bool Command::FlagBool(std::string_view name) const {
  const flag* f = findFlag(name);
  return f != nullptr && f->kind == Kind::kBool && *f->boolean;
}

int64_t Command::FlagInt(std::string_view name) const {
  const flag* f = findFlag(name);
  return f != nullptr && f->kind == Kind::kInt ? *f->integer : 0;
}

int64_t Command::FlagInt64(std::string_view name) const { return FlagInt(name); }

base::Duration Command::FlagDuration(std::string_view name) const {
  const flag* f = findFlag(name);
  return f != nullptr && f->kind == Kind::kDuration ? *f->duration : base::Duration(0);
}

std::string Command::Path() const {
  return parent_ == nullptr ? name_ : parent_->Path() + " " + name_;
}

std::string Command::Help() const {
  std::string out;
  if (!shortDesc_.empty()) out += shortDesc_ + "\n\n";
  out += "Usage: " + usage_ + "\n\nOptions:\n";
  helpRow(out, "-h,--help", kHelpFlagHelp);
  if (!version_.empty()) helpRow(out, "--" + std::string(kVersionFlag), kVersionFlagHelp);
  for (const flag& f : flags_) {
    std::string name = "--" + f.name;
    switch (f.kind) {
      case Kind::kText:
        name += " TEXT";
        break;
      case Kind::kInt:
        name += " INT";
        break;
      case Kind::kDuration:
        name += " DURATION";
        break;
      case Kind::kBool:
        break;
    }
    helpRow(out, name, f.help);
  }
  out += '\n';
  if (!children_.empty()) {
    out += "\nSubcommands:\n";
    for (const auto& c : children_) helpRow(out, c->name_, c->shortDesc_);
  }
  out += '\n';
  return out;
}

// ---- Reading the arguments ----

struct Command::given {
  flag* f = nullptr;
  std::string text{};
  bool boolean = false;
  int64_t integer = 0;
  base::Duration duration{0};

  void store() const {
    switch (f->kind) {
      case Kind::kText:
        *f->text = text;
        break;
      case Kind::kBool:
        *f->boolean = boolean;
        break;
      case Kind::kInt:
        *f->integer = integer;
        break;
      case Kind::kDuration:
        *f->duration = duration;
        break;
    }
    f->changed = true;
  }
};

// The reading of one line, from left to right: the command it has chosen so
// far and what was given to that command and to the ones above it. Nothing
// is stored in a flag until the whole line has been read.
struct Command::reading {
  Command* root;
  Command* cmd;
  std::vector<given> flags{};                             // of cmd, in order
  std::vector<std::pair<Command*, given>> parentFlags{};  // of the commands above cmd
  std::vector<std::string> positionals{};
  bool help = false;
  bool version = false;
  bool onlyPositionals = false;

  // The first bad argument's error, if any.
  std::optional<base::Error> read(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      std::optional<base::Error> failure;
      if (onlyPositionals || a == "-" || !a.starts_with("-")) {
        failure = positional(a);
      } else if (a == "--") {
        onlyPositionals = true;
      } else if (a == kHelpShort) {
        help = true;
      } else if (!a.starts_with("--")) {
        // The whole first character, not its first byte, when it is not ASCII.
        size_t width = 1;
        while (1 + width < a.size() && (static_cast<unsigned char>(a[1 + width]) & 0xC0) == 0x80) {
          ++width;
        }
        failure = base::Error("unknown shorthand flag: '" + a.substr(1, width) + "' in " + a);
      } else {
        failure = longFlag(args, i);
      }
      if (failure) return failure;
    }
    return std::nullopt;
  }

  // The flags given to the command that runs and to the commands above it
  // take their values.
  void store() const {
    for (const auto& [owner, g] : parentFlags) g.store();
    for (const given& g : flags) g.store();
  }

 private:
  // A command's name as the first positional of its parent chooses it; any
  // other positional goes to the command chosen so far.
  std::optional<base::Error> positional(const std::string& a) {
    if (!onlyPositionals && positionals.empty()) {
      if (Command* sub = cmd->findCommand(a)) {
        for (given& g : flags) parentFlags.emplace_back(cmd, std::move(g));
        flags.clear();
        cmd = sub;
        return std::nullopt;
      }
    }
    if (cmd->args_ == Positionals::kNone) {
      return base::Error("unknown command " + base::Quote(a) + " for " + base::Quote(cmd->Path()));
    }
    positionals.push_back(a);
    return std::nullopt;
  }

  // "--name" or "--name=value" at args[i]; a flag that takes its value from
  // the next argument moves i past it.
  std::optional<base::Error> longFlag(const std::vector<std::string>& args, size_t& i) {
    std::string_view body = std::string_view(args[i]).substr(2);
    const size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    std::optional<std::string> inlineValue;
    if (eq != std::string_view::npos) inlineValue = std::string(body.substr(eq + 1));

    const bool isVersion = name == kVersionFlag && cmd == root && !root->version_.empty();
    if (name == kHelpFlag || isVersion) {
      std::optional<bool> on = inlineValue ? parseBool(*inlineValue) : true;
      if (!on) return notABoolean(*inlineValue, name);
      (isVersion ? version : help) = *on;
      return std::nullopt;
    }
    flag* f = cmd->findFlag(name);
    if (f == nullptr) return base::Error("unknown flag: --" + name);
    given g{.f = f};
    if (f->kind == Kind::kBool) {
      std::optional<bool> on = inlineValue ? parseBool(*inlineValue) : true;
      if (!on) return notABoolean(*inlineValue, name);
      g.boolean = *on;
      flags.push_back(std::move(g));
      return std::nullopt;
    }
    if (inlineValue) {
      g.text = std::move(*inlineValue);
    } else if (i + 1 < args.size()) {
      g.text = args[++i];
    } else {
      return base::Error("flag needs an argument: --" + name);
    }
    if (f->kind == Kind::kInt) {
      auto n = base::ParseInt64(g.text);
      if (!n) {
        return invalidArgument(
            g.text, name,
            n.error() == base::NumError::kRange ? "value out of range" : "not a whole number");
      }
      g.integer = *n;
    } else if (f->kind == Kind::kDuration) {
      auto d = base::ParseDuration(g.text);
      if (!d) return invalidArgument(g.text, name, d.error().Message());
      g.duration = *d;
    }
    flags.push_back(std::move(g));
    return std::nullopt;
  }
};

RootCommand::RootCommand(std::string_view name, std::string_view usage, std::string_view shortDesc,
                         std::string_view version)
    : Command(nullptr, name, usage, shortDesc) {
  version_ = std::string(version);
}

RootCommand::~RootCommand() = default;

base::Expected<void> RootCommand::Execute(const std::vector<std::string>& args, Writer& out) {
  reading r{.root = this, .cmd = this};
  if (auto failure = r.read(args)) {
    // What came before the failure stays given, as far as the command that
    // was being read is the one the caller will look at.
    if (r.cmd == this) r.store();
    return base::Unexpected(*failure);
  }
  // Help asked for a subcommand forgives the parents' flags before it.
  if (!r.parentFlags.empty() && !r.help) {
    const auto& [owner, g] = r.parentFlags.front();
    return base::Unexpected("flag --" + g.f->name + " of " + base::Quote(owner->Path()) +
                            " does not apply to " + base::Quote(r.cmd->Path()) +
                            " (flags are local to their command)");
  }
  r.store();

  // The root's version line wins over help. A version flag given before a
  // subcommand is not the subcommand's, and answers nothing.
  if (r.version && r.cmd == this) {
    (void)out.Write(version_ + "\n");
    return {};
  }
  if (r.help) {
    (void)out.Write(r.cmd->Help());
    return {};
  }
  if (r.cmd->args_ == Positionals::kExactlyOne && r.positionals.size() != 1) {
    return base::Unexpected("accepts 1 arg(s), received " + std::to_string(r.positionals.size()));
  }
  if (!r.cmd->action_) {
    (void)out.Write(r.cmd->Help());
    return {};
  }
  return r.cmd->action_(*r.cmd, r.positionals);
}

}  // namespace orvinta::cli
