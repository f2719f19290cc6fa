#include "api/init/init.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/log/log.h"

namespace init {

std::string configFile = "etc/tnbase-api.yaml";
std::string logFile = "etc/logs.yaml";
std::string dbFile = "etc/db.yaml";
std::string routesFile = "etc/routes.yaml";

config::Config C;
entity::Logc logc;
config::Db DB;
config::Routes Routes;
mongodb::MongodbSim MgoLog;
std::vector<std::unique_ptr<re2::RE2>> ExcludeUrl;
unsigned Threads = 0;

namespace {

struct Option {
  const char* name;
  std::string* target;
  const char* default_path;
  const char* help;
};

std::string threadsText;

const Option kOptions[] = {
    {"cf", &configFile, "etc/tnbase-api.yaml", "the config file"},
    {"df", &dbFile, "etc/db.yaml", "the db file"},
    {"lf", &logFile, "etc/logs.yaml", "the config file"},
    {"rf", &routesFile, "etc/routes.yaml", "the routes file"},
    {"threads", &threadsText, "", "io threads serving the API (default: one per core, at least 2)"},
};

void Usage(const char* prog) {
  std::string_view p = prog;
  p = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  std::fprintf(stderr, "Usage of %.*s:\n", static_cast<int>(p.size()), p.data());
  for (const auto& o : kOptions) {
    if (*o.default_path) {
      std::fprintf(stderr, "  -%s string\n    \t%s (default \"%s\")\n", o.name, o.help,
                   o.default_path);
    } else {
      std::fprintf(stderr, "  -%s string\n    \t%s\n", o.name, o.help);
    }
  }
}

template <class T>
void LoadOrExit(const std::string& path, const platform::config::Schema<T>& schema, T& out) {
  if (auto st = platform::config::Load(path, schema, out); !st) {
    platform::log::StdLog("error: config file " + path + ", " + st.error().message);
    std::exit(1);
  }
}

// The logger after the logs file: one set-up per entry of Level, each announced. The
// first fixes the outputs (mode, path, keep-days) and the level for good; the main file's
// Log section comes in only when the server is built (SetUpServerLogger). Without levels
// nothing is set up here.
void SetUpLogger() {
  for (const auto& level : logc.Level) {
    platform::config::LogConf conf;
    conf.Mode = logc.Mode == "console" || logc.Mode == "volume" ? logc.Mode : "file";
    conf.Path = logc.Path;
    conf.Level = level;
    conf.KeepDays = logc.KeepDays;
    if (auto st = platform::log::Setup(conf); !st) {
      platform::log::StdLog(st.error().message);
      std::exit(1);
    }
    platform::log::Info(level + "--日志记录");
  }
}

// Opens the request-log pool when the db file names an mgoLog address.
void OpenRequestLogPool() {
  const entity::MongoStruct& set = DB.Mongo.mgoLog;
  if (set.address.empty()) return;
  platform::log::Info("--初始化 mongodb log--");
  MgoLog.MongodbAddr = set.address;
  MgoLog.Size = set.size;
  MgoLog.DbName = set.dbName;
  MgoLog.UserName = set.userName;
  MgoLog.Password = set.password;
  MgoLog.InitPool();
}

// Compiles the exclude patterns in order; a pattern that does not compile ends start-up.
void CompileExcludePatterns() {
  for (const auto& pattern : Routes.ExcludeRoute) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, opts);
    if (!re->ok()) {
      platform::log::StdLog("error: exclude route " + pattern + ": " + re->error());
      std::exit(1);
    }
    ExcludeUrl.push_back(std::move(re));
  }
}

}  // namespace

platform::Status SetUpServerLogger() {
  platform::config::LogConf conf = C.Rest.Log;
  if (conf.ServiceName.empty()) conf.ServiceName = C.Rest.Name;
  return platform::log::Setup(conf);
}

int ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      return 0;
    }
    const Option* opt = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) opt = &o;
    }
    if (!opt) {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      Usage(argv[0]);
      return 2;
    }
    if (arg.find('=') != std::string_view::npos) {
      *opt->target = std::string(arg.substr(arg.find('=') + 1));
    } else if (i + 1 < argc) {
      *opt->target = argv[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -%s\n", opt->name);
      Usage(argv[0]);
      return 2;
    }
  }
  if (!threadsText.empty()) {
    unsigned n = 0;
    auto [end, ec] =
        std::from_chars(threadsText.data(), threadsText.data() + threadsText.size(), n);
    if (ec != std::errc() || end != threadsText.data() + threadsText.size() || n < 1 || n > 1024) {
      std::fprintf(stderr,
                   "invalid value \"%s\" for flag -threads: a whole number from 1 to 1024\n",
                   threadsText.c_str());
      Usage(argv[0]);
      return 2;
    }
    Threads = n;
  }
  return -1;
}

void Initialize(int argc, char** argv) {
  if (int code = ParseCommandLine(argc, argv); code >= 0) std::exit(code);

  LoadOrExit(configFile, config::ConfigSchema(), C);
  platform::log::StdLog("初始化配置");

  LoadOrExit(logFile, entity::LogcSchema(), logc);
  SetUpLogger();

  LoadOrExit(dbFile, config::DbSchema(), DB);
  OpenRequestLogPool();

  LoadOrExit(routesFile, config::RoutesSchema(), Routes);
  CompileExcludePatterns();
}

}  // namespace init
