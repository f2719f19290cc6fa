#pragma once

// Command line, the four configuration files and the set-ups that follow each of them. What
// they give is one value that main holds for the life of the process and hands on; a
// failure is an error for main to write, with the exit status to end with.

#include <memory>
#include <string>
#include <vector>

#include "api/internal/config/config.h"
#include "entity/entity.h"
#include "mongodb/mongodb.h"
#include "platform/base/result.h"

namespace re2 {
class RE2;
}

namespace init {

// What the command line says, each file's path set to its default until it is given.
struct CommandLine {
  std::string configFile = "etc/tnbase-api.yaml";
  std::string logFile = "etc/logs.yaml";
  std::string dbFile = "etc/db.yaml";
  std::string routesFile = "etc/routes.yaml";
  // The io threads asked for with -threads; 0 when not given.
  unsigned Threads = 0;
};

// What start-up read and set up.
struct Loaded {
  Loaded();
  ~Loaded();  // where re2::RE2 is known
  Loaded(Loaded&&);
  Loaded& operator=(Loaded&&);

  CommandLine Args;
  config::Config C;
  entity::Logc logc;
  config::Db DB;
  config::Routes Routes;
  // The request-log pool (opened after the db file) and exclude patterns (after routes).
  mongodb::MongodbSim MgoLog;
  std::vector<std::unique_ptr<re2::RE2>> ExcludeUrl;
};

// Parses the options. Help and a bad option end start-up: the error's text is what goes to
// stderr as it is (the usage, after what was wrong), its code the exit status (0 after
// help, 2 after a bad option).
platform::Result<CommandLine> ParseCommandLine(int argc, char** argv);

// Loads the files in order, each followed by its set-ups (the logger after the logs file,
// the request-log pool after the db file, the exclude patterns after the routes file).
// Failure ends start-up with status 1 after the error's text on the standard log.
platform::Result<Loaded> Initialize(CommandLine args);

// The logger set up again from the main file's Log section, when the HTTP server is
// built. After a set-up from the logs file only its encoding and time format still take
// effect; without levels there this is the first set-up, and all of it applies (the
// service name defaulting to Name).
platform::Status SetUpServerLogger(const config::Config& c);

}  // namespace init
