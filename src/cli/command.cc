#include "cli/command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace orvinta::cli {

namespace {

constexpr std::string_view kHelpFlag = "help";
constexpr std::string_view kHelpShort = "-h";
constexpr std::string_view kVersionFlag = "version";

// The help of every command shows the command's own usage line: the parents'
// names and its usage text. CLI11 has no setter for it, so the formatter
// looks the line up per command.
class usageFormatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string) const override {
    auto it = usages.find(app);
    return "Usage: " + (it == usages.end() ? app->get_name() : it->second) + "\n";
  }
  std::string make_description(const CLI::App* app) const override {
    std::string desc = app->get_description();
    return desc.empty() ? std::string() : desc + "\n\n";
  }

  std::map<const CLI::App*, std::string> usages;
};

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

}  // namespace

// ---- Command ----

Command::Command(Command* parent, CLI::App* app, std::string_view name)
    : parent_(parent), app_(app), name_(name) {}

Command::~Command() = default;

Command& Command::AddCommand(std::string_view name, std::string_view usage,
                             std::string_view shortDesc) {
  CLI::App* sub = app_->add_subcommand(std::string(name), std::string(shortDesc));
  children_.push_back(std::unique_ptr<Command>(new Command(this, sub, name)));
  Command& child = *children_.back();
  // Every command has the hidden positional list, so that CLI11 never takes
  // an argument for a command of its own: the tree is chosen before CLI11
  // reads anything. Its least count of one makes CLI11 keep a "--" inside a
  // subcommand instead of handing it to the parent; no argument at all is
  // still fine, as the list is not required.
  sub->add_option("args", [](const CLI::results_t&) { return true; })
      ->expected(1, -1)
      ->allow_extra_args()
      ->group("");
  if (auto* f = dynamic_cast<usageFormatter*>(app_->get_formatter().get())) {
    f->usages[sub] =
        child.Path().substr(0, child.Path().size() - child.name_.size()) + std::string(usage);
  }
  return child;
}

void Command::Text(std::string_view name, std::string* target, std::string_view def,
                   std::string_view help) {
  flags_.emplace_back();
  flag& g = flags_.back();
  g.name = std::string(name);
  g.kind = Kind::kText;
  g.text = target != nullptr ? target : &g.ownText;
  *g.text = std::string(def);
  g.option = app_->add_option("--" + g.name, *g.text, std::string(help));
  g.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->type_name("TEXT");
}

void Command::Bool(std::string_view name, bool* target, bool def, std::string_view help) {
  flags_.emplace_back();
  flag& g = flags_.back();
  g.name = std::string(name);
  g.kind = Kind::kBool;
  g.boolean = target != nullptr ? target : &g.ownBool;
  *g.boolean = def;
  g.option = app_->add_flag("--" + g.name, *g.boolean, std::string(help));
  g.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void Command::Int(std::string_view name, int64_t* target, int64_t def, std::string_view help) {
  flags_.emplace_back();
  flag& g = flags_.back();
  g.name = std::string(name);
  g.kind = Kind::kInt;
  g.integer = target != nullptr ? target : &g.ownInt;
  *g.integer = def;
  g.option = app_->add_option("--" + g.name, g.raw, std::string(help));
  g.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->type_name("INT");
}

void Command::Int64(std::string_view name, int64_t* target, int64_t def, std::string_view help) {
  Int(name, target, def, help);
}

void Command::Duration(std::string_view name, base::Duration* target, base::Duration def,
                       std::string_view help) {
  flags_.emplace_back();
  flag& g = flags_.back();
  g.name = std::string(name);
  g.kind = Kind::kDuration;
  g.duration = target != nullptr ? target : &g.ownDuration;
  *g.duration = def;
  g.option = app_->add_option("--" + g.name, g.raw, std::string(help));
  g.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->type_name("DURATION");
}

const Command::flag* Command::findFlag(std::string_view name) const {
  for (const flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Command* Command::findCommand(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const flag* f = findFlag(name);
  return f != nullptr && f->option->count() > 0;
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

std::string Command::Help() const { return app_->help(); }

// ---- Reading the arguments ----

struct RootCommand::impl {
  std::unique_ptr<CLI::App> app;
  std::shared_ptr<usageFormatter> formatter;
  bool hasVersion = false;
};

RootCommand::RootCommand(std::string_view name, std::string_view usage, std::string_view shortDesc,
                         std::string_view version)
    : Command(nullptr, nullptr, name), impl_(std::make_unique<impl>()) {
  impl_->app = std::make_unique<CLI::App>(std::string(shortDesc), std::string(name));
  impl_->formatter = std::make_shared<usageFormatter>();
  impl_->app->formatter(impl_->formatter);
  impl_->formatter->usages[impl_->app.get()] = std::string(usage);
  app_ = impl_->app.get();
  app_->add_option("args", [](const CLI::results_t&) { return true; })
      ->expected(1, -1)
      ->allow_extra_args()
      ->group("");
  if (!version.empty()) {
    app_->set_version_flag("--" + std::string(kVersionFlag), std::string(version));
    impl_->hasVersion = true;
  }
}

RootCommand::~RootCommand() = default;

base::Expected<void> RootCommand::Execute(const std::vector<std::string>& args, Writer& out) {
  // 1. Choose the command and check every argument, left to right, the way
  //    the commands expect; CLI11 then reads a normalised line in which
  //    nothing can be taken for something else.
  struct given {
    const flag* f;
    std::string value;
  };
  Command* cmd = this;
  std::vector<std::string> line;  // normalised, in order
  std::vector<given> flagsHere;   // of cmd, in order
  std::vector<std::string> positionals;
  std::vector<std::pair<Command*, given>> parentFlags;
  bool help = false;
  bool version = false;
  bool onlyPositionals = false;
  std::optional<base::Error> failure;

  auto flagLine = [](const flag& f, const std::string& value, std::vector<std::string>& to) {
    if (f.kind == Kind::kBool) {
      to.push_back("--" + f.name + "=" + value);
    } else if (value.empty()) {
      to.push_back("--" + f.name);
      to.push_back(std::string());
    } else {
      to.push_back("--" + f.name + "=" + value);
    }
  };

  for (size_t i = 0; i < args.size() && !failure; ++i) {
    const std::string& a = args[i];
    if (onlyPositionals || a == "-" || !a.starts_with("-")) {
      if (!onlyPositionals && positionals.empty()) {
        if (Command* sub = cmd->findCommand(a)) {
          for (const given& g : flagsHere) parentFlags.emplace_back(cmd, g);
          for (const given& g : flagsHere) {
            flagLine(*g.f, g.value, line);
          }
          flagsHere.clear();
          line.push_back(a);
          cmd = sub;
          continue;
        }
      }
      if (cmd->args_ == Positionals::kNone) {
        failure =
            base::Error("unknown command " + base::Quote(a) + " for " + base::Quote(cmd->Path()));
        break;
      }
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositionals = true;
      continue;
    }
    if (!a.starts_with("--")) {
      if (a == kHelpShort) {
        help = true;
        continue;
      }
      failure = base::Error("unknown shorthand flag: '" + a.substr(1, 1) + "' in " + a);
      break;
    }
    std::string_view body = std::string_view(a).substr(2);
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    std::optional<std::string> inlineValue;
    if (eq != std::string_view::npos) inlineValue = std::string(body.substr(eq + 1));

    if (name == kHelpFlag || (name == kVersionFlag && cmd == this && impl_->hasVersion)) {
      bool on = true;
      if (inlineValue) {
        auto b = parseBool(*inlineValue);
        if (!b) {
          failure = invalidArgument(*inlineValue, name, "not a boolean (want true or false)");
          break;
        }
        on = *b;
      }
      (name == kHelpFlag ? help : version) = on;
      continue;
    }
    const flag* f = cmd->findFlag(name);
    if (f == nullptr) {
      failure = base::Error("unknown flag: --" + name);
      break;
    }
    std::string value;
    if (f->kind == Kind::kBool) {
      value = "true";
      if (inlineValue) {
        auto b = parseBool(*inlineValue);
        if (!b) {
          failure = invalidArgument(*inlineValue, name, "not a boolean (want true or false)");
          break;
        }
        value = *b ? "true" : "false";
      }
    } else {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        failure = base::Error("flag needs an argument: --" + name);
        break;
      }
      if (f->kind == Kind::kInt) {
        auto n = base::ParseInt64(value);
        if (!n) {
          failure = invalidArgument(
              value, name,
              n.error() == base::NumError::kRange ? "value out of range" : "not a whole number");
          break;
        }
      } else if (f->kind == Kind::kDuration) {
        auto d = base::ParseDuration(value);
        if (!d) {
          failure = invalidArgument(value, name, d.error().Message());
          break;
        }
      }
    }
    flagsHere.push_back(given{f, std::move(value)});
  }

  auto assign = [](const flag& f, const std::string& value) {
    switch (f.kind) {
      case Kind::kText:
        *f.text = value;
        break;
      case Kind::kBool:
        *f.boolean = value == "true";
        break;
      case Kind::kInt:
        *f.integer = *base::ParseInt64(value);
        break;
      case Kind::kDuration:
        *f.duration = *base::ParseDuration(value);
        break;
    }
  };

  if (failure) {
    // What came before the failure stays given, as far as the command that
    // was being read is the one the caller will look at.
    if (cmd == this) {
      for (const given& g : flagsHere) assign(*g.f, g.value);
    }
    return base::Unexpected(*failure);
  }
  if (!parentFlags.empty() && !help) {
    const auto& [owner, g] = parentFlags.front();
    return base::Unexpected("flag --" + g.f->name + " of " + base::Quote(owner->Path()) +
                            " does not apply to " + base::Quote(cmd->Path()) +
                            " (flags are local to their command)");
  }

  for (const given& g : flagsHere) flagLine(*g.f, g.value, line);
  if (help) line.push_back("--" + std::string(kHelpFlag));
  if (version && cmd == this) line.push_back("--" + std::string(kVersionFlag));
  if (!positionals.empty()) {
    line.push_back("--");
    for (const std::string& p : positionals) line.push_back(p);
  }

  // 2. CLI11 binds the values and answers help and version.
  std::vector<std::string> reversed(line.rbegin(), line.rend());
  try {
    impl_->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)out.Write(cmd->Help());
    return {};
  } catch (const CLI::CallForAllHelp&) {
    (void)out.Write(cmd->Help());
    return {};
  } catch (const CLI::CallForVersion& e) {
    (void)out.Write(std::string(e.what()) + "\n");
    return {};
  } catch (const CLI::ParseError& e) {
    return base::Unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return base::Unexpected(std::string(e.what()));
  }
  for (Command* c = cmd; c != nullptr; c = c->parent_) {
    for (flag& f : c->flags_) {
      if ((f.kind == Kind::kInt || f.kind == Kind::kDuration) && f.option->count() > 0) {
        assign(f, f.raw);
      }
    }
  }

  // 3. The command's own checks and its action.
  if (cmd->args_ == Positionals::kExactlyOne && positionals.size() != 1) {
    return base::Unexpected("accepts 1 arg(s), received " + std::to_string(positionals.size()));
  }
  if (!cmd->action_) {
    (void)out.Write(cmd->Help());
    return {};
  }
  return cmd->action_(*cmd, positionals);
}

}  // namespace orvinta::cli
