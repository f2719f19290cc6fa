// The library graph of docs/architecture.md ("What may include what") is the one the code
// has: every #include of the sources, and every library a folder's CMake library links,
// goes along an edge of it; every edge is taken; and it has no cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/process.h"

namespace {

namespace fs = std::filesystem;

// The folders whose sources are held to the graph; tests/, fuzz/ and bench/ may include
// anything.
const char* const kSourceRoots[] = {"api",     "common", "entity",   "gateway", "iputil",
                                    "mongodb", "rpc",    "platform", "demo"};

// The graph: each folder and the folders it may include.
using Graph = std::map<std::string, std::set<std::string>>;

// Reads the graph from the first fenced block after the "What may include what" heading:
// one line per folder, "folder: folder folder ...". Lines it cannot read are reported.
Graph ReadGraph(const std::string& doc, std::vector<std::string>& problems) {
  Graph g;
  size_t at = doc.find("### What may include what");
  if (at == std::string::npos) {
    problems.push_back("no \"### What may include what\" section");
    return g;
  }
  size_t open = doc.find("```", at);
  size_t body = open == std::string::npos ? open : doc.find('\n', open);
  size_t close = body == std::string::npos ? body : doc.find("```", body);
  if (close == std::string::npos) {
    problems.push_back("no fenced block in \"What may include what\"");
    return g;
  }
  std::istringstream lines(doc.substr(body + 1, close - body - 1));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    size_t colon = line.find(':');
    std::istringstream from(line.substr(0, colon));
    std::string folder;
    if (colon == std::string::npos || !(from >> folder)) {
      problems.push_back("graph line not read: " + line);
      continue;
    }
    auto& deps = g[folder];
    std::istringstream to(line.substr(colon + 1));
    for (std::string dep; to >> dep;) deps.insert(dep);
  }
  for (const auto& [folder, deps] : g) {
    for (const auto& dep : deps) {
      if (!g.count(dep)) problems.push_back(folder + " may include " + dep + ", not in the graph");
      if (dep == folder) problems.push_back(folder + " names itself");
    }
  }
  return g;
}

// A cycle of the graph as "a -> b -> a", or "".
std::string FindCycle(const Graph& g) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<std::string(const std::string&)> visit = [&](const std::string& n) {
    state[n] = 1;
    path.push_back(n);
    auto it = g.find(n);
    if (it != g.end()) {
      for (const auto& d : it->second) {
        if (state[d] == 1) {
          std::string out;
          auto from = std::find(path.begin(), path.end(), d);
          for (; from != path.end(); ++from) out += *from + " -> ";
          return out + d;
        }
        if (state[d] == 0) {
          if (auto c = visit(d); !c.empty()) return c;
        }
      }
    }
    path.pop_back();
    state[n] = 2;
    return std::string();
  };
  for (const auto& [n, deps] : g) {
    if (state[n] == 0) {
      if (auto c = visit(n); !c.empty()) return c;
    }
  }
  return "";
}

// The folder of the graph that `path` (a file or folder, from the root) is in: the longest
// folder of the graph it starts with, or "".
std::string FolderOf(const Graph& g, const std::string& path) {
  std::string best;
  for (const auto& [folder, deps] : g) {
    if ((path == folder || path.rfind(folder + "/", 0) == 0) && folder.size() > best.size())
      best = folder;
  }
  return best;
}

std::string Relative(const fs::path& p, const fs::path& root) {
  return fs::relative(p, root).generic_string();
}

// Where each generated header comes from: "x.pb.h", "x.grpc.pb.h" and "x.render.h" belong
// to the folder of x.proto.
std::map<std::string, std::string> GeneratedHeaders(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const char* dir : kSourceRoots) {
    if (!fs::is_directory(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (e.path().extension() != ".proto") continue;
      std::string stem = e.path().stem().string();
      std::string folder = Relative(e.path().parent_path(), root);
      for (const char* suffix : {".pb.h", ".grpc.pb.h", ".render.h"}) out[stem + suffix] = folder;
    }
  }
  return out;
}

// Every way the code goes from one folder of the graph to another that the graph does
// not allow; every edge that nothing takes; a cycle. Empty when the code and the graph
// agree.
std::vector<std::string> CheckLayering(const fs::path& root, const std::string& doc) {
  std::vector<std::string> problems;
  Graph g = ReadGraph(doc, problems);
  if (!problems.empty()) return problems;
  if (auto cycle = FindCycle(g); !cycle.empty()) problems.push_back("a cycle: " + cycle);
  std::set<std::pair<std::string, std::string>> taken;
  auto take = [&](const std::string& from, const std::string& to, const std::string& what) {
    if (from == to) return;
    if (g[from].count(to)) {
      taken.insert({from, to});
    } else {
      problems.push_back(what + ": " + from + " may not include " + to);
    }
  };

  // The includes.
  const auto generated = GeneratedHeaders(root);
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  const std::regex ends_process(R"(^[^/"]*\b(exit|_exit|_Exit|quick_exit|abort|terminate)\s*\()");
  for (const char* dir : kSourceRoots) {
    if (!fs::is_directory(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      auto ext = e.path().extension();
      if (ext != ".cc" && ext != ".h" && ext != ".cpp") continue;
      std::string file = Relative(e.path(), root);
      std::string from = FolderOf(g, file);
      if (from.empty()) {
        problems.push_back(file + " is in no folder of the graph");
        continue;
      }
      const std::string text = testkit::ReadFile(e.path());
      // Only a program's main decides when the process ends, and with what status.
      if (text.find("int main(") == std::string::npos) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
          std::smatch m;
          if (std::regex_search(line, m, ends_process)) {
            problems.push_back(file + " ends the process (" + m[1].str() + "): only a main may");
          }
        }
      }
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        std::string target = m[1];
        std::string to;
        if (target.find('/') == std::string::npos) {
          auto it = generated.find(target);
          if (it != generated.end()) to = FolderOf(g, it->second);
        } else {
          to = FolderOf(g, target);
        }
        if (to.empty()) {
          problems.push_back(file + " includes " + target + ", which is in no folder of the graph");
          continue;
        }
        take(from, to, file + " includes " + target);
      }
    }
  }

  // The links of the folders' libraries (tn_library in CMakeLists.txt), and of the code
  // generated from a folder's .proto (<name>_proto, <name>_render).
  std::map<std::string, std::string> library_folder;
  for (const auto& [header, folder] : generated) {
    std::string name = header.substr(0, header.find('.'));
    library_folder[name + "_proto"] = folder;
    library_folder[name + "_render"] = folder;
  }
  std::map<std::string, std::vector<std::string>> links;  // library -> libraries it links
  const std::string cmake = testkit::ReadFile(root / "CMakeLists.txt");
  const std::regex call(R"(\ntn_library\(([^)]*)\))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), call), end; it != end; ++it) {
    std::istringstream words((*it)[1].str());
    std::string name, word, part = "folders";
    words >> name;
    while (words >> word) {
      if (word == "EXCLUDE" || word == "DEPS") {
        part = word;
      } else if (part == "folders") {
        library_folder[name] = word;
      } else if (part == "DEPS") {
        links[name].push_back(word);
      }
    }
  }
  // Every library render_proto makes links what the function's own link line names.
  const std::regex render_link(R"(target_link_libraries\(\$\{name\}_render PUBLIC ([^)]*)\))");
  const std::regex render_call(R"(\nrender_proto\((\w+) )");
  if (std::smatch m; std::regex_search(cmake, m, render_link)) {
    for (std::sregex_iterator it(cmake.begin(), cmake.end(), render_call), end; it != end; ++it) {
      std::istringstream words(m[1].str());
      for (std::string word; words >> word;) {
        if (word.find("${name}") == std::string::npos)
          links[(*it)[1].str() + "_render"].push_back(word);
      }
    }
  }
  // The executables built from a folder of the graph, as if each were that folder's
  // library.
  const std::regex executable(R"(add_executable\(([\w-]+) ([^ )]+))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), executable), end; it != end; ++it) {
    library_folder[(*it)[1].str()] = fs::path((*it)[2].str()).parent_path().generic_string();
  }
  const std::regex executable_link(R"(target_link_libraries\(([\w-]+) PRIVATE ([^)]*)\))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), executable_link), end; it != end; ++it) {
    std::istringstream words((*it)[2].str());
    for (std::string word; words >> word;) links[(*it)[1].str()].push_back(word);
  }
  for (const auto& [library, deps] : links) {
    if (!library_folder.count(library)) continue;
    std::string from = FolderOf(g, library_folder[library]);
    if (from.empty()) continue;  // a benchmark's or a test's
    for (const auto& dep : deps) {
      if (!library_folder.count(dep)) continue;  // a library from outside
      take(from, FolderOf(g, library_folder[dep]), library + " links " + dep);
    }
  }

  for (const auto& [folder, deps] : g) {
    for (const auto& dep : deps) {
      if (!taken.count({folder, dep}))
        problems.push_back(folder + " may include " + dep + ", but nothing does: drop the edge");
    }
  }
  return problems;
}

TEST(Layering, TheCodeGoesTheWayTheGraphSays) {
  const fs::path root = TEST_SOURCE_DIR;
  const std::string doc = testkit::ReadFile(root / "docs/architecture.md");
  ASSERT_FALSE(doc.empty());
  for (const auto& p : CheckLayering(root, doc)) ADD_FAILURE() << p;
}

// The checker on small trees of its own: a clean one, and each way of going wrong.
class LayeringFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("layering-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  std::vector<std::string> Check(const std::string& graph) {
    return CheckLayering(root_, "# Doc\n\n### What may include what\n\n```\n" + graph + "```\n");
  }

  fs::path root_;
};

TEST_F(LayeringFixture, FindsEveryWrongWay) {
  // A tree as the real one is made: a platform folder below a service folder, the
  // service's generated code, and their libraries.
  const std::string kGraph =
      "platform/base:\n"
      "platform/http: platform/base\n"
      "rpc/type/tnbase:\n"
      "api: platform/http rpc/type/tnbase\n";
  struct Case {
    const char* name;
    std::string file, text;  // one more file, or one file written again
    std::string graph;       // the graph, when not kGraph
    std::string want;        // the problem reported; "" for none
  } cases[] = {
      {"clean", "", "", "", ""},
      {"a wrong-way include", "platform/http/server.cc", "#include \"api/main.h\"\n", "",
       "platform/http/server.cc includes api/main.h: platform/http may not include api"},
      {"platform including the service's generated code", "platform/http/server.cc",
       "#include \"tnbase.pb.h\"\n", "",
       "platform/http/server.cc includes tnbase.pb.h: platform/http may not include "
       "rpc/type/tnbase"},
      {"a folder the graph lacks", "gateway/node.cc", "#include \"platform/base/result.h\"\n", "",
       "gateway/node.cc is in no folder of the graph"},
      {"a link that goes up", "CMakeLists.txt",
       "\ntn_library(tn_base platform/base)\ntn_library(tn_http platform/http DEPS tn_base)\n"
       "tn_library(tn_api api DEPS tn_http)\ntn_library(tn_base2 platform/base DEPS tn_api)\n",
       "", "tn_base2 links tn_api: platform/base may not include api"},
      {"a library that ends the process", "platform/http/server.cc",
       "#include \"platform/base/result.h\"\nvoid Fail() { std::exit(1); }\n", "",
       "platform/http/server.cc ends the process (exit): only a main may"},
      {"a main may", "api/main.cc",
       "#include \"platform/http/server.h\"\n#include \"tnbase.pb.h\"\n"
       "int main() { std::_Exit(2); }\n",
       "", ""},
      {"an executable that links up", "CMakeLists.txt",
       "\ntn_library(tn_base platform/base)\ntn_library(tn_http platform/http DEPS tn_base)\n"
       "tn_library(tn_api api DEPS tn_http)\nadd_executable(tool platform/http/tool.cc)\n"
       "target_link_libraries(tool PRIVATE tn_api)\n",
       "", "tool links tn_api: platform/http may not include api"},
      {"an edge nothing takes", "", "", kGraph + "platform/base2: platform/base\n",
       "platform/base2 may include platform/base, but nothing does: drop the edge"},
      {"a cycle", "", "",
       "platform/base: api\nplatform/http: platform/base\nrpc/type/tnbase: platform/base\n"
       "api: platform/http rpc/type/tnbase\n",
       "a cycle: api -> platform/http -> platform/base -> api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    Write("platform/base/result.h", "#pragma once\n#include <string>\n");
    Write("platform/http/server.cc", "#include \"platform/base/result.h\"\n");
    Write("rpc/type/tnbase/tnbase.proto", "syntax = \"proto3\";\n");
    Write("api/main.cc",
          "#include \"platform/http/server.h\"\n#include \"tnbase.pb.h\"\n#include <vector>\n");
    Write("CMakeLists.txt",
          "\ntn_library(tn_base platform/base)\ntn_library(tn_http platform/http DEPS tn_base)\n");
    if (!c.file.empty()) Write(c.file, c.text);
    auto problems = Check(c.graph.empty() ? kGraph : c.graph);
    if (c.want.empty()) {
      EXPECT_TRUE(problems.empty()) << problems.front();
    } else {
      EXPECT_NE(std::find(problems.begin(), problems.end(), c.want), problems.end())
          << (problems.empty() ? "none" : problems.front());
    }
  }
}

TEST(Layering, ReadsOnlyAWellFormedGraph) {
  std::vector<std::string> problems;
  ReadGraph("no section", problems);
  EXPECT_EQ(problems, std::vector<std::string>{"no \"### What may include what\" section"});
  problems.clear();
  Graph g = ReadGraph("### What may include what\n```\na: b c\nb:\nc: b\nd\n```\n", problems);
  EXPECT_EQ(g["a"], (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(problems, std::vector<std::string>{"graph line not read: d"});
  problems.clear();
  ReadGraph("### What may include what\n```\na: z a\n```\n", problems);
  EXPECT_EQ(problems,
            (std::vector<std::string>{"a names itself", "a may include z, not in the graph"}));
}

}  // namespace
