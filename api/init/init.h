#pragma once

// Command line, the four configuration files and the set-ups that follow each of them.
// The values here are written once while the process initialises and only read later.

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

extern std::string configFile;
extern std::string logFile;
extern std::string dbFile;
extern std::string routesFile;

extern config::Config C;
extern entity::Logc logc;
extern config::Db DB;
extern config::Routes Routes;
// The request-log pool (opened after the db file) and exclude patterns (after routes).
extern mongodb::MongodbSim MgoLog;
extern std::vector<std::unique_ptr<re2::RE2>> ExcludeUrl;
// The io threads asked for with -threads; 0 when not given.
extern unsigned Threads;

// Reads the command line and loads the files in order; ends the process on failure.
void Initialize(int argc, char** argv);

// The logger set up again from the main file's Log section, when the HTTP server is
// built. After a set-up from the logs file only its encoding and time format still take
// effect; without levels there this is the first set-up, and all of it applies (the
// service name defaulting to Name).
platform::Status SetUpServerLogger();

// Parses the options into the file paths. Returns -1 to go on, or the exit status
// (0 after help, 2 after a bad option) with the message written to stderr.
int ParseCommandLine(int argc, char** argv);

}  // namespace init
