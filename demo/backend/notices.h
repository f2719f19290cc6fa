/*
 * Builds a fixed in-memory list of bid notices by crossing every place with every project. A
 * running counter drives the id, subtype, amounts and time, so each call returns the same records
 * in the same order.
 */
#pragma once

// The demo's bid notices: made up for the local run, not real tenders.

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Notice {
  std::string id, title, area, city, buyerclass, industry, subtype, site, buyer, winner;
  int64_t budget = 0, bidamount = 0, publish_time = 0;
};

inline std::vector<Notice> Notices() {
  struct Place {
    const char* area;
    const char* city;
    const char* site;
  } places[] = {
      {"北京", "北京市", "北京市公共资源交易平台"},
      {"上海", "上海市", "上海政府采购网"},
      {"广东", "深圳市", "深圳市公共资源交易中心"},
      {"广东", "广州市", "广州公共资源交易中心"},
      {"浙江", "杭州市", "杭州市公共资源交易网"},
      {"四川", "成都市", "成都市公共资源交易服务中心"},
  };
  struct Project {
    const char* what;
    const char* buyerclass;
    const char* industry;
    const char* buyer;
  } projects[] = {
      {"第一人民医院智慧病房信息化建设项目", "医疗卫生", "信息技术", "第一人民医院"},
      {"市政道路照明节能改造工程", "市政", "建筑工程", "城市管理局"},
      {"中小学校园安全监控系统采购项目", "教育", "安防", "教育局"},
      {"政务云平台运维服务项目", "政府机关", "信息技术", "政务服务数据管理局"},
      {"污水处理厂提标改造设备采购", "水务", "环保", "水务集团有限公司"},
  };
  const char* subtypes[] = {"招标", "中标", "采购意向", "变更"};
  std::vector<Notice> out;
  // Counts across both loops, 0 to 29 for six places and five projects, so ids run from DEMO1000
  // to DEMO1029 without repeats.
  int n = 0;
  for (const auto& pl : places) {
    for (const auto& pr : projects) {
      Notice x;
      x.id = "DEMO" + std::to_string(1000 + n);
      x.title = std::string(pl.city) + pr.what + (n % 4 == 1 ? "中标公告" : "公开招标公告");
      x.area = pl.area;
      x.city = pl.city;
      x.buyerclass = pr.buyerclass;
      x.industry = pr.industry;
      // Index 1 is the award subtype, and title, winner and bidamount test the same n % 4 == 1;
      // reordering subtypes would break that agreement.
      x.subtype = subtypes[n % 4];
      x.site = pl.site;
      x.buyer = std::string(pl.city) + pr.buyer;
      x.winner = n % 4 == 1 ? "某某科技股份有限公司" : "";
      x.budget = 500000 + 137000 * (n % 17);
      // Multiplying before the integer division keeps precision: n = 1 gives a budget of 637000
      // and a bid of 592410.
      x.bidamount = n % 4 == 1 ? x.budget * 93 / 100 : 0;
      x.publish_time = 1765500000 + 3600 * n;  // mid-December 2025, one an hour
      out.push_back(std::move(x));
      ++n;
    }
  }
  return out;
}

}  // namespace demo
