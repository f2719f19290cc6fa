/*
 * Turns the command line and four configuration files into one Loaded value for main.
 * ParseCommandLine fills a CommandLine, which Initialize takes over and uses to load each file and
 * run its set-up before the next file is read. The first failure returns at once with its exit
 * status, so later files stay unread. SetUpServerLogger runs separately, with the main file's
 * settings that Initialize has loaded.
 */
#include "api/init/init.h"

#include <re2/re2.h>

#include <charconv>
#include <string_view>

#include "common/requestlog.h"
#include "platform/log/log.h"

namespace init {
namespace {

// An option and where its value goes; a file option shows its default in the usage.
struct Option {
  const char* name;
  std::string CommandLine::*file;  // null for -threads
  const char* help;
};

// This table drives both the parsing and the usage text, in this order. A new file option needs a
// CommandLine member and a row here; a null member sends the value to the thread count instead.
const Option kOptions[] = {
    {"cf", &CommandLine::configFile, "the config file"},
    {"df", &CommandLine::dbFile, "the db file"},
    {"lf", &CommandLine::logFile, "the config file"},
    {"rf", &CommandLine::routesFile, "the routes file"},
    {"threads", nullptr, "io threads serving the API (default: one per core, at least 2)"},
};

std::string Usage(const char* prog) {
  std::string_view p = prog;
  // Keeps what follows the last slash: for "/usr/bin/api" rfind gives 8, so the name starts at 9
  // and is "api". Without a slash the whole text stays.
  p = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  std::string out = "Usage of " + std::string(p) + ":\n";
  const CommandLine defaults;
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " string\n    \t" + o.help;
    // The member access o.file binds before .*, so this reads the default of the member the row
    // points to.
    if (o.file) out += " (default \"" + defaults.*o.file + "\")";
    out += "\n";
  }
  return out;
}

// A bad option: what was wrong, then the usage.
platform::Error BadOption(const std::string& what, const char* prog) {
  return platform::ExitError(2, what + "\n" + Usage(prog));
}

// Fills `out` in place and adds the path to the loader's error, with exit status 1.
template <class T>
platform::Status LoadFile(const std::string& path, const platform::config::Schema<T>& schema,
                          T& out) {
  if (auto st = platform::config::Load(path, schema, out); !st) {
    return platform::ExitError(1, "error: config file " + path + ", " + st.error().message);
  }
  return {};
}

// The logger after the logs file: one set-up per entry of Level, each announced. The
// first fixes the outputs (mode, path, keep-days) and the level for good; the main file's
// Log section comes in only when the server is built (SetUpServerLogger). Without levels
// nothing is set up here.
platform::Status SetUpLogger(const entity::Logc& logc) {
  for (const auto& level : logc.Level) {
    platform::config::LogConf conf;
    // Any other mode, an empty one included, becomes "file".
    conf.Mode = logc.Mode == "console" || logc.Mode == "volume" ? logc.Mode : "file";
    conf.Path = logc.Path;
    conf.Level = level;
    conf.KeepDays = logc.KeepDays;
    if (auto st = platform::log::Setup(conf); !st) {
      return platform::ExitError(1, st.error().message);
    }
    platform::log::Info(level + "--日志记录");
  }
  return {};
}

}  // namespace

// These are defaulted here and not in the header because destroying the unique_ptrs in ExcludeUrl
// needs the complete RE2 type, which the header only forward-declares. The moves are declared by
// hand since a declared destructor suppresses the implicit ones.
Loaded::Loaded() = default;
Loaded::~Loaded() = default;
Loaded::Loaded(Loaded&&) = default;
Loaded& Loaded::operator=(Loaded&&) = default;

platform::Status SetUpServerLogger(const config::Config& c) {
  // A copy, so the defaulted service name does not reach the loaded configuration.
  platform::config::LogConf conf = c.Rest.Log;
  if (conf.ServiceName.empty()) conf.ServiceName = c.Rest.Name;
  return platform::log::Setup(conf);
}

platform::Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  CommandLine args;
  std::string threads;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    // A lone "-" has size 1 and counts as a non-option too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    // One dash or two mean the same: "-cf=a" and "--cf=a" both leave "cf=a".
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    // Without '=' find gives npos, and substr then takes the whole argument as the name.
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "h" || name == "help") return platform::ExitError(0, Usage(argv[0]));
    const Option* opt = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) opt = &o;
    }
    if (!opt) return BadOption("flag provided but not defined: -" + std::string(name), argv[0]);
    // The thread count stays text until the loop ends. A repeated option overwrites the earlier
    // value, so the last one counts.
    std::string& target = opt->file ? args.*opt->file : threads;
    if (arg.find('=') != std::string_view::npos) {
      // Splits at the first '=' only: "-cf=a=b.yaml" gives the value "a=b.yaml".
      target = std::string(arg.substr(arg.find('=') + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "-cf -df x" sets configFile to "-df",
      // and x then ends the options. The increment keeps the value from being read as an option.
      target = argv[++i];
    } else {
      return BadOption("flag needs an argument: -" + std::string(opt->name), argv[0]);
    }
  }
  if (!threads.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    // from_chars stops at the first character that is no digit, so `end` must be the end of the
    // text: "8x" fails there. A sign or a number too large for unsigned shows in `ec`.
    if (ec != std::errc() || end != threads.data() + threads.size() || n < 1 || n > 1024) {
      return BadOption(
          "invalid value \"" + threads + "\" for flag -threads: a whole number from 1 to 1024",
          argv[0]);
    }
    args.Threads = n;
  }
  return args;
}

platform::Result<Loaded> Initialize(CommandLine args) {
  Loaded l;
  l.Args = std::move(args);
  // `args` has been moved from, so the paths are read from their new place.
  const CommandLine& a = l.Args;

  if (auto st = LoadFile(a.configFile, config::ConfigSchema(), l.C); !st) return st.error();
  platform::log::StdLog("初始化配置");

  if (auto st = LoadFile(a.logFile, entity::LogcSchema(), l.logc); !st) return st.error();
  if (auto st = SetUpLogger(l.logc); !st) return st.error();

  if (auto st = LoadFile(a.dbFile, config::DbSchema(), l.DB); !st) return st.error();
  l.MgoLog = common::OpenMgoLog(l.DB.Mongo.mgoLog);

  if (auto st = LoadFile(a.routesFile, config::RoutesSchema(), l.Routes); !st) return st.error();
  auto patterns = common::CompileExcludeUrl(l.Routes.ExcludeRoute);
  if (!patterns) return platform::ExitError(1, patterns.error().message);
  // The patterns are held by unique_ptr and can only be moved.
  l.ExcludeUrl = std::move(*patterns);
  return l;
}

}  // namespace init
