/*
 * Fills generated messages and compares the JSON written for them with literal text. AppendMessage
 * renders a whole message, AppendDataField just the value of one named field. Both append to the
 * caller's string and return a status, which fails when a value has no JSON form.
 */
#include "platform/rpc/proto_json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tnbase.pb.h"

namespace platform::rpc {
namespace {

TEST(ProtoJson, NumberOrderZeroValuesLeftOutNestedAndLists) {
  tncol::NewsetBiddingResp res;
  auto* d = res.mutable_data();
  d->set_isvip(true);
  auto* a = d->add_list();
  a->set_area("广东");
  a->set_bidamount(-5);
  a->set_title("<a>");
  d->add_list();  // an element holding only zero values
  d->add_history("x");
  d->add_history("");
  std::string out;
  ASSERT_TRUE(AppendMessage(out, res));
  EXPECT_EQ(
      out,
      R"({"data":{"isVip":true,"list":[{"area":"广东","bidamount":-5,"title":"\u003ca\u003e"},)"
      R"({}],"history":["x",""]}})");

  struct Case {
    const char* name;
    tncol::NewsetBiddingResp res;
    const char* data;
  } cases[] = {{"absent message", {}, "null"}, {"present but empty", {}, "{}"}};
  // Calling mutable_data() is enough to make the sub-message present with no field set, which
  // turns null into {}.
  cases[1].res.mutable_data();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    ASSERT_TRUE(AppendDataField(data, c.res, "data"));
    EXPECT_EQ(data, c.data);
  }
  tncol::GetLabelActionRes labels;
  std::string data;
  ASSERT_TRUE(AppendDataField(data, labels, "labels"));
  EXPECT_EQ(data, "null");
  labels.add_labels()->set_lcount(3);
  data.clear();
  ASSERT_TRUE(AppendDataField(data, labels, "labels"));
  EXPECT_EQ(data, R"([{"lcount":3}])");
}

TEST(ProtoJson, FloatsShortestZeroLeftOutNanFails) {
  tncol::IncludedResp r;
  r.set_bid(12.5f);
  // Negative zero equals zero and is left out too. The year, set last, is written first because
  // field numbers decide the order.
  r.set_project(-0.0f);
  r.set_ent(0.1f);
  r.set_year(2026);
  std::string out;
  ASSERT_TRUE(AppendMessage(out, r));
  EXPECT_EQ(out, R"({"year":2026,"bid":12.5,"ent":0.1})");

  r.set_push(std::nanf(""));
  out.clear();
  auto st = AppendMessage(out, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: NaN has no JSON form");
}

}  // namespace
}  // namespace platform::rpc
