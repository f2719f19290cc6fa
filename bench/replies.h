#pragma once

// The replies the benchmarks use: three labels, and ten newest notices with Chinese
// titles (about 4.5 KB of JSON once rendered).

#include <string>

namespace bench {

inline std::string LabelsReply() {
  return R"(labels { lid: "l1" lname: "重点项目" lcount: 12 } labels { lid: "l2" lname: "待跟进" lcount: 3 } labels { lid: "l3" lname: "已投标" lcount: 7 })";
}

inline std::string NewestReply() {
  std::string r = "data { isVip: true count: 10 subFlag: \"1\" ";
  for (int i = 0; i < 10; ++i) {
    r += "list { area: \"广东\" city: \"深圳市\" bidamount: 1280000 budget: 1500000 buyerclass: "
         "\"医疗卫生\" "
         "matchkeys: \"信息化\" publishTime: 1765700000 industry: \"信息技术\" title: "
         "\"深圳市某某医院" +
         std::to_string(i) +
         "号楼智慧医院信息化建设项目公开招标公告\" subtype: \"招标\" appId: \"10000\" id: "
         "\"ABCDEFGH" +
         std::to_string(i) +
         "\" fileExists: true site: \"深圳市公共资源交易中心\" spiderCode: \"gd_szsggzyjyzx\" } ";
  }
  return r + "}";
}

}  // namespace bench
