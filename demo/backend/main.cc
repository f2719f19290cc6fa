// A demonstration backend for the local run: all twelve methods of "tncol.tnbase" kept
// in memory, registered in etcd so the service finds it by discovery.
// Usage: demo_backend PORT ETCD_ENDPOINTS KEY  (endpoints comma-separated; host names,
// IPv4 or [IPv6] addresses). ETCD_USER and ETCD_PASSWORD in the environment give an
// account for an etcd with authentication on.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "demo/backend/notices.h"
#include "gateway/core/node/node.h"
#include "platform/base/termination.h"
#include "tnbase.grpc.pb.h"

namespace {

// A label as its user sees it: the id is what the collected notices store, the name is only looked
// up here, by that id.
struct Label {
  std::string id, name;
};
// A saved search. `shown` is the message ShowSearch hands back as it stands; `keywords` repeats
// its search value for the duplicate check in Exists and the history list in NewestBidding.
struct Screen {
  tncol::ListSearchRes shown;
  std::string keywords;
};
// All state of one user. Labels and screens stay in the order they were added. A notice id present
// in `collected` with an empty set is collected but unlabelled, so presence of the key, not the
// size of the set, means "collected".
struct User {
  std::vector<Label> labels;
  std::map<std::string, std::set<std::string>> collected;  // notice id -> label ids
  std::vector<Screen> screens;
};

// Splits at commas and drops empty parts: "a,,b," gives "a" and "b", and an empty string gives an
// empty list, so callers loop zero times.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Answers every call from two stores: the fixed notices, and a map of per-user state changed by
// the label, collect and search calls. Each handler that touches a user takes `mu_` first and
// holds it to the end, because gRPC runs handlers on several threads at once and the references
// into the map are used throughout. Refusals such as a duplicate name travel inside the reply, so
// the gRPC status is OK for them too.
class Demo : public tncol::tnbase::Service {
 public:
  grpc::Status Addlabel(grpc::ServerContext*, const tncol::AddlabelReq* q,
                        tncol::AddlabelRes* r) override {
    std::lock_guard lk(mu_);
    // The key joins app and user, so one user id under two apps has separate state. Indexing
    // creates an empty user at the first call; no handler has to treat an unknown user as an
    // error.
    User& u = users_[q->appid() + "/" + q->userid()];
    if (q->name().empty()) return Fail(r, 1, "标签名称不能为空");
    for (const auto& l : u.labels) {
      if (l.name == q->name()) return Fail(r, 2, "标签已存在");
    }
    // The counter is raised before use, so the first id handed out ends in 1. It is shared with
    // AddSearch: a label followed by a saved search gives "L1" and "S2".
    u.labels.push_back({"L" + std::to_string(++next_id_), q->name()});
    r->set_labid(u.labels.back().id);
    return grpc::Status::OK;
  }
  grpc::Status GetLabelAction(grpc::ServerContext*, const tncol::GetLabelActionReq* q,
                              tncol::GetLabelActionRes* r) override {
    std::lock_guard lk(mu_);
    User& u = users_[q->appid() + "/" + q->userid()];
    for (const auto& l : u.labels) {
      auto* out = r->add_labels();
      out->set_lid(l.id);
      out->set_lname(l.name);
      // The count is worked out at each call by scanning the user's collected notices for this
      // label id, so there is no stored total to keep in step when labels or notices are taken
      // off.
      out->set_lcount(std::count_if(u.collected.begin(), u.collected.end(),
                                    [&](const auto& c) { return c.second.count(l.id) > 0; }));
    }
    return grpc::Status::OK;
  }
  // Puts the labels "lids" on the collected notices "binfo" ("del" takes them off).
  grpc::Status LabelAction(grpc::ServerContext*, const tncol::LabelActionReq* q,
                           tncol::LabelActionRes* r) override {
    std::lock_guard lk(mu_);
    User& u = users_[q->appid() + "/" + q->userid()];
    for (const auto& bid : q->binfo()) {
      auto it = u.collected.find(bid);
      // Only a collected notice can carry labels; other ids are passed over and the reply still
      // reports success.
      if (it == u.collected.end()) continue;
      for (const auto& lid : Split(q->lids())) {
        if (q->laction() == "del") {
          it->second.erase(lid);
        } else {
          // The label set ignores repeats, so sending the same request twice changes nothing the
          // second time.
          it->second.insert(lid);
        }
      }
    }
    r->set_status(true);
    return grpc::Status::OK;
  }
  // "add" collects the notices, "del" takes them out.
  grpc::Status BCAction(grpc::ServerContext*, const tncol::BCActionReq* q,
                        tncol::LabelActionRes* r) override {
    std::lock_guard lk(mu_);
    User& u = users_[q->appid() + "/" + q->userid()];
    for (const auto& bid : q->bids()) {
      if (q->baction() == "del") {
        // The notice's labels are stored under its entry and go with it; collecting it again
        // starts with none.
        u.collected.erase(bid);
      } else if (Find(bid)) {
        // Indexing alone does the work: it adds an empty label set for a new id and leaves the
        // labels of an already collected notice as they are.
        u.collected[bid];
      }
    }
    r->set_status(true);
    return grpc::Status::OK;
  }
  grpc::Status IsCollAction(grpc::ServerContext*, const tncol::IsCollActionReq* q,
                            tncol::IsCollActionRes* r) override {
    std::lock_guard lk(mu_);
    User& u = users_[q->appid() + "/" + q->userid()];
    auto* d = r->mutable_data();
    std::set<std::string> labels;
    for (const auto& bid : Split(q->bids())) {
      auto it = u.collected.find(bid);
      if (it == u.collected.end()) continue;
      // One collected notice among those asked for is enough to set the flag; `bids` then tells
      // which ones they were.
      d->set_iscoll(true);
      d->add_bids(bid);
      labels.insert(it->second.begin(), it->second.end());
    }
    // Walking the user's labels instead of the gathered ids gives each label once, in the order of
    // creation, and leaves out ids that belong to no label of this user.
    for (const auto& l : u.labels) {
      if (!labels.count(l.id)) continue;
      auto* out = d->add_labels();
      out->set_id(l.id);
      out->set_labelname(l.name);
    }
    return grpc::Status::OK;
  }
  grpc::Status List(grpc::ServerContext*, const tncol::ListReq* q, tncol::ListRes* r) override {
    std::lock_guard lk(mu_);
    User& u = users_[q->appid() + "/" + q->userid()];
    // A missing or negative size means 10 and a missing or negative page means 1; pages count from
    // 1.
    int64_t size = q->pagesize() > 0 ? q->pagesize() : 10;
    int64_t page = q->pagenum() > 0 ? q->pagenum() : 1;
    std::vector<const demo::Notice*> rows;
    // The map is sorted by notice id, which keeps the row order the same from one page request to
    // the next. Rows are filtered before paging, so the count covers matching notices only.
    for (const auto& [bid, _] : u.collected) {
      const demo::Notice* n = Find(bid);
      if (n && (q->buyerclass().empty() || n->buyerclass == q->buyerclass())) rows.push_back(n);
    }
    auto* d = r->mutable_ldata();
    d->set_count(static_cast<int64_t>(rows.size()));
    d->set_pagesize(size);
    // With 23 rows and size 10, page 2 has a next page (20 < 23) and page 3 does not (30 < 23 is
    // false).
    d->set_havenextpage(page * size < static_cast<int64_t>(rows.size()));
    // Page 3 of those 23 rows covers indexes 20 to 22, the upper bound being cut to the row count.
    // A page past the end starts beyond that bound and returns no rows.
    for (int64_t i = (page - 1) * size; i < std::min<int64_t>(page * size, rows.size()); ++i) {
      const demo::Notice& n = *rows[i];
      auto* c = d->add_res();
      c->set_id(n.id);
      c->set_title(n.title);
      c->set_area(n.area);
      c->set_buyerclass(n.buyerclass);
      c->set_type(n.subtype);
      c->set_s_subscopeclass(n.industry);
      c->set_publishtime(n.publish_time);
      c->set_budget(std::to_string(n.budget));
      // A zero amount leaves the field unset instead of sending the text "0".
      if (n.bidamount) c->set_bidamount(std::to_string(n.bidamount));
      c->set_buyer(n.buyer);
      c->set_s_winner(n.winner);
    }
    return grpc::Status::OK;
  }
  grpc::Status ShowSearch(grpc::ServerContext*, const tncol::ShowSearchReq* q,
                          tncol::ShowSearchRes* r) override {
    std::lock_guard lk(mu_);
    for (const auto& s : users_[q->appid() + "/" + q->userid()].screens) {
      // An empty type in the request selects the saved searches of every type.
      if (q->type().empty() || s.shown.type() == q->type()) *r->add_data() = s.shown;
    }
    return grpc::Status::OK;
  }
  grpc::Status AddSearch(grpc::ServerContext*, const tncol::AddSearchReq* q,
                         tncol::CommonRes* r) override {
    std::lock_guard lk(mu_);
    User& u = users_[q->appid() + "/" + q->userid()];
    // Checked before an id is drawn, under the same lock as the insertion, so two equal requests
    // arriving together cannot both be saved.
    if (Exists(u, *q)) return Fail(r, 1, "已存在相同的搜索条件");
    Screen s;
    s.keywords = q->keywords();
    auto& m = s.shown;
    m.set_userid(q->userid());
    m.set_type(q->type());
    m.set_searchvalue(q->keywords());
    m.set_publishtime(q->publishtime());
    m.set_area(q->area());
    m.set_subtype(q->subtype());
    m.set_minprice(q->minprice());
    m.set_maxprice(q->maxprice());
    m.set_industry(q->industry());
    m.set_selecttype(q->selecttype());
    m.set_buyerclass(q->buyerclass());
    m.set_buyertel(q->hasbuyertel());
    m.set_winnertel(q->haswinnertel());
    m.set_fileexists(q->fileexists());
    m.set_notkey(q->notkey());
    m.set_city(q->city());
    m.set_id("S" + std::to_string(++next_id_));
    u.screens.push_back(std::move(s));
    r->set_err_msg("保存成功");
    return grpc::Status::OK;
  }
  grpc::Status CheckSearch(grpc::ServerContext*, const tncol::AddSearchReq* q,
                           tncol::CheckRes* r) override {
    std::lock_guard lk(mu_);
    // Uses the same test as AddSearch but stores no search; the verdict is only the text in
    // `data`.
    r->set_data(Exists(users_[q->appid() + "/" + q->userid()], *q) ? "已存在相同的搜索条件"
                                                                   : "可以保存");
    return grpc::Status::OK;
  }
  grpc::Status DelSearch(grpc::ServerContext*, const tncol::DelSearchReq* q,
                         tncol::CommonRes* r) override {
    std::lock_guard lk(mu_);
    auto& screens = users_[q->appid() + "/" + q->userid()].screens;
    auto it = std::find_if(screens.begin(), screens.end(),
                           [&](const Screen& s) { return s.shown.id() == q->id(); });
    if (it == screens.end()) return Fail(r, 1, "搜索条件不存在");
    screens.erase(it);
    return grpc::Status::OK;
  }
  grpc::Status NewestBidding(grpc::ServerContext*, const tncol::NewestBiddingReq* q,
                             tncol::NewsetBiddingResp* r) override {
    // The notices never change after construction, so choosing and sorting them needs no lock; it
    // is taken below, where the user's state is read.
    std::vector<const demo::Notice*> rows;
    for (const auto& n : notices_) {
      if (q->city().empty() || n.city == q->city()) rows.push_back(&n);
    }
    std::sort(rows.begin(), rows.end(),
              [](auto* a, auto* b) { return a->publish_time > b->publish_time; });
    // Cut after sorting, so these are the ten latest; the count sent below is that of the cut
    // list, 10 at most.
    if (rows.size() > 10) rows.resize(10);
    std::lock_guard lk(mu_);
    const User& u = users_[q->appid() + "/" + q->userid()];
    auto* d = r->mutable_data();
    d->set_count(static_cast<int64_t>(rows.size()));
    d->set_hassubkeys(!u.screens.empty());
    // Either id alone makes the caller a "user"; "guest" needs both to be empty.
    d->set_subflag(q->userid().empty() && q->entuserid().empty() ? "guest" : "user");
    for (const auto* n : rows) {
      auto* x = d->add_list();
      x->set_area(n->area);
      x->set_city(n->city);
      x->set_bidamount(n->bidamount);
      x->set_budget(n->budget);
      x->set_buyerclass(n->buyerclass);
      x->set_publishtime(n->publish_time);
      x->set_industry(n->industry);
      x->set_title(n->title);
      x->set_subtype(n->subtype);
      x->set_appid(q->appid());
      x->set_id(n->id);
      // The flag follows the parity of the publish time, so it varies between notices yet stays
      // the same for a given one.
      x->set_fileexists(n->publish_time % 2 == 0);
      x->set_iscol(u.collected.count(n->id) > 0);
      x->set_site(n->site);
      x->set_spidercode("demo");
    }
    // One entry per saved search in the order saved; the same keywords saved under two types
    // appear twice.
    for (const auto& s : u.screens) d->add_history(s.keywords);
    return grpc::Status::OK;
  }
  grpc::Status Included(grpc::ServerContext*, const tncol::AppIdReq* q,
                        tncol::IncludedResp* r) override {
    std::time_t t = std::time(nullptr);
    // `tm` counts years from 1900 and months from 0, hence the additions below. localtime_r fills
    // this local struct, where localtime would share one buffer between handler threads.
    std::tm tm{};
    localtime_r(&t, &tm);
    r->set_year(tm.tm_year + 1900);
    r->set_month(tm.tm_mon + 1);
    r->set_day(tm.tm_mday);
    // Each figure has three fields with differently named setters, so the setters are passed in as
    // lambdas. A new figure needs its value, unit and suffix plus those three.
    auto figure = [](float v, const char* unit, const char* append, auto set, auto unit_set,
                     auto append_set) {
      set(v);
      unit_set(unit);
      append_set(append);
    };
    figure(
        3.2f, "亿", "条", [&](float v) { r->set_bid(v); },
        [&](const char* s) { r->set_bidunit(s); }, [&](const char* s) { r->set_bidunitappend(s); });
    figure(
        1.8f, "亿", "个", [&](float v) { r->set_project(v); },
        [&](const char* s) { r->set_projectunit(s); },
        [&](const char* s) { r->set_projectunitappend(s); });
    figure(
        6500.f, "万", "家", [&](float v) { r->set_ent(v); },
        [&](const char* s) { r->set_entunit(s); }, [&](const char* s) { r->set_entunitappend(s); });
    figure(
        110.5f, "万", "家", [&](float v) { r->set_buyer(v); },
        [&](const char* s) { r->set_buyerunit(s); },
        [&](const char* s) { r->set_buyerunitappend(s); });
    // The one figure taken from the data, the number of notices held; the others are constants.
    figure(
        static_cast<float>(notices_.size()), "", "条", [&](float v) { r->set_biddayupdate(v); },
        [&](const char* s) { r->set_biddayupdateunit(s); },
        [&](const char* s) { r->set_biddayupdateunitappend(s); });
    figure(
        85.f, "", "个", [&](float v) { r->set_bidfield(v); },
        [&](const char* s) { r->set_bidfieldunit(s); },
        [&](const char* s) { r->set_bidfieldunitappend(s); });
    figure(
        99.9f, "%", "", [&](float v) { r->set_fieldaccuracy(v); },
        [&](const char* s) { r->set_fieldaccuracyunit(s); },
        [&](const char* s) { r->set_fieldaccuracyunitappend(s); });
    figure(
        2.5f, "亿", "次", [&](float v) { r->set_push(v); },
        [&](const char* s) { r->set_pushunit(s); },
        [&](const char* s) { r->set_pushunitappend(s); });
    // The message is added to a reply whose figures are already filled in, so the caller receives
    // both.
    if (q->appid().empty()) r->set_error_msg("appId is empty");
    return grpc::Status::OK;
  }

 private:
  // Puts a refusal in the reply and returns OK, since gRPC does not deliver the reply message to
  // the client with an error status. It is a template because the reply types differ; each must
  // have `err_code` and `err_msg`.
  template <class Res>
  grpc::Status Fail(Res* r, int64_t code, const char* msg) {
    r->set_err_code(code);
    r->set_err_msg(msg);
    return grpc::Status::OK;
  }
  // Two searches are the same when keywords and type agree; area, price and the other filters are
  // not compared. The caller holds `mu_`, as `u` lives in the shared map.
  bool Exists(const User& u, const tncol::AddSearchReq& q) const {
    return std::any_of(u.screens.begin(), u.screens.end(), [&](const Screen& s) {
      return s.keywords == q.keywords() && s.shown.type() == q.type();
    });
  }
  // Scans the list and returns null for an unknown id. The pointer stays valid as long as the
  // service, because the vector is const.
  const demo::Notice* Find(const std::string& id) const {
    for (const auto& n : notices_) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  const std::vector<demo::Notice> notices_ = demo::Notices();
  // Guards `users_` and `next_id_`; `notices_` is const and is read without it.
  std::mutex mu_;
  std::map<std::string, User> users_;
  int64_t next_id_ = 0;
};

// The demo's lines about its registration, on standard error.
node::Publisher::Events RegistrationLines() {
  node::Publisher::Events e;
  e.lost = [](const platform::Error& err) {
    std::fprintf(stderr, "demo_backend: %s; registering again\n", err.message.c_str());
  };
  e.retry_failed = [](const platform::Error& err) {
    std::fprintf(stderr, "demo_backend: cannot register: %s\n", err.message.c_str());
  };
  e.registered_again = [] { std::fprintf(stderr, "demo_backend: registered again\n"); };
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name and three arguments make four. A wrong call exits with 2, a failed start with
  // 1.
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: demo_backend PORT ETCD_ENDPOINTS KEY  (endpoints comma-separated)\n");
    return 2;
  }
  platform::TerminationSignals signals;  // before the server's and etcd's threads
  int port = std::atoi(argv[1]);
  // Declared before the server so that it is destroyed after it: the builder keeps only a pointer
  // to the service.
  Demo service;
  grpc::ServerBuilder b;
  // With port reuse on, a second backend could bind the same port on Linux and split the
  // connections with the first. Turned off, the second one fails to start.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // BuildAndStart writes the bound port back into `port`. For PORT 0 the system picks a free one,
  // so the address to register can be built only after the start.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "demo_backend: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  // Registration for discovery: KEY/<address> = <address> under a 5 s lease kept alive
  // as the gateway registration keeps its own: a lost lease (the backend stopped for
  // longer than the lease, etcd restarted, the lease revoked) is followed by a new one.
  std::string addr = "127.0.0.1:" + std::to_string(port);
  platform::etcd::Options opts;
  // Takes one endpoint per round and skips empty ones. For "h1:2379,h2:2379" the comma is at 7,
  // and 8 characters go; the second round finds none, so the whole rest is taken.
  for (std::string_view rest = argv[2]; !rest.empty();) {
    size_t comma = std::min(rest.find(','), rest.size());
    if (comma > 0) opts.endpoints.emplace_back(rest.substr(0, comma));
    // The bound matters for the last endpoint, where comma + 1 would pass the end and
    // remove_prefix would be undefined.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  // getenv gives null for an unset variable, which must not be assigned to a string; the option
  // then keeps its default.
  if (const char* user = std::getenv("ETCD_USER")) opts.user = user;
  if (const char* password = std::getenv("ETCD_PASSWORD")) opts.password = password;
  std::string key = std::string(argv[3]) + "/" + addr;
  // Comes after the server has started, so the address is already answering when it is published.
  // The lambda holds its own copies of key and address.
  auto withdraw = node::KeepRegistered([key, addr] { return std::make_pair(key, addr); },
                                       RegistrationLines(), opts);
  if (!withdraw) {
    std::fprintf(stderr, "demo_backend: cannot register in etcd: %s\n",
                 withdraw.error().message.c_str());
    return 1;
  }
  std::printf("READY %s\n", addr.c_str());
  // Standard output is buffered in full when it is a pipe, so without the flush a script waiting
  // for the READY line would not see it while the backend runs.
  std::fflush(stdout);

  // Blocks until a termination signal. The registration is withdrawn first, while the server still
  // answers, and the server stops after that.
  signals.Wait();
  (*withdraw)();
  // Running calls get one second to finish; those still open at the deadline are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
