// A backend for the load benchmark: answers every method with a prebuilt reply.
// Usage: bench_backend PORT

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/fixtures/fake_backend.h"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  testkit::FakeBackend backend(port);
  backend.Set(
      "GetLabelAction",
      {R"(labels { lid: "l1" lname: "重点项目" lcount: 12 } labels { lid: "l2" lname: "待跟进" lcount: 3 } labels { lid: "l3" lname: "已投标" lcount: 7 })"});
  std::string newest = "data { isVip: true count: 10 subFlag: \"1\" ";
  for (int i = 0; i < 10; ++i) {
    newest +=
        "list { area: \"广东\" city: \"深圳市\" bidamount: 1280000 budget: 1500000 buyerclass: "
        "\"医疗卫生\" "
        "matchkeys: \"信息化\" publishTime: 1765700000 industry: \"信息技术\" title: "
        "\"深圳市某某医院" +
        std::to_string(i) +
        "号楼智慧医院信息化建设项目公开招标公告\" subtype: \"招标\" appId: \"10000\" id: "
        "\"ABCDEFGH" +
        std::to_string(i) +
        "\" fileExists: true site: \"深圳市公共资源交易中心\" spiderCode: \"gd_szsggzyjyzx\" } ";
  }
  newest += "}";
  backend.Set("NewestBidding", {newest});
  std::printf("READY %d\n", backend.port());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig;
  sigwait(&set, &sig);
  return 0;
}
