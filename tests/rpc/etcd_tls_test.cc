// etcd over TLS whose server certificate names another host: verified by default,
// accepted as it is with InsecureSkipVerify, for the etcd client and for discovery.

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/etcd/client.h"
#include "tests/fixtures/certs.h"
#include "tests/fixtures/fake_backend.h"
#include "tests/fixtures/http_client.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/service.h"

namespace {

using namespace std::chrono_literals;

// Debian's etcd serving clients over TLS only, asking for a client certificate.
class TlsEtcd {
 public:
  // Starts etcd on two free ports and waits until it serves. The object keeps a reference to
  // `certs`, so the certificates must outlive it. A failed start does not throw: it shows only in
  // ok(), which a test must check before anything else.
  explicit TlsEtcd(const testkit::TestCerts& certs)
      : certs_(certs), client_port_(testkit::FreePort()), peer_port_(testkit::FreePort()) {
    // Clients must speak https, while the peer URL stays plain http: this is a cluster of one
    // member, listed in --initial-cluster under the same name as --name.
    std::string client = "https://127.0.0.1:" + std::to_string(client_port_);
    std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    proc_ =
        std::make_unique<testkit::Process>(std::vector<std::string>{"etcd",
                                                                    "--name",
                                                                    "t",
                                                                    "--data-dir",
                                                                    (dir_.path() / "data").string(),
                                                                    "--listen-client-urls",
                                                                    client,
                                                                    "--advertise-client-urls",
                                                                    client,
                                                                    "--listen-peer-urls",
                                                                    peer,
                                                                    "--initial-advertise-peer-urls",
                                                                    peer,
                                                                    "--initial-cluster",
                                                                    "t=" + peer,
                                                                    "--cert-file",
                                                                    certs.server_cert.string(),
                                                                    "--key-file",
                                                                    certs.server_key.string(),
                                                                    "--trusted-ca-file",
                                                                    certs.ca.string(),
                                                                    "--client-cert-auth",
                                                                    "--logger",
                                                                    "zap",
                                                                    "--log-outputs",
                                                                    "stderr"});
    // An open port does not yet mean that etcd answers, so a health request follows. It runs only
    // if the port opened within 15 s, and it also proves that the client certificate is accepted.
    ok_ = testkit::WaitForPort(client_port_, 15s) && Ctl("endpoint health");
  }
  bool ok() const { return ok_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  // etcd logs to stderr (--log-outputs above), so this holds its reasons when ok() is false.
  std::string log() const { return proc_->err(); }
  // Runs one etcdctl command and tells only whether it exited with 0, since its output is
  // discarded. `args` is pasted into a shell line, which splits it at spaces: "put tls/k v"
  // arrives as three arguments.
  bool Ctl(const std::string& args) const {
    // The server's name is not checked here, so that data can be written even when the certificate
    // names another host. The client certificate is still needed, because etcd asks for one.
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=https://" + endpoint() +
                      " --cacert=" + certs_.ca.string() + " --cert=" + certs_.client_cert.string() +
                      " --key=" + certs_.client_key.string() +
                      " --insecure-skip-tls-verify --command-timeout=5s " + args +
                      " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  const testkit::TestCerts& certs_;
  // Declared before proc_, and so destroyed after it: the process object goes while its data
  // directory's owner still exists.
  testkit::TempDir dir_;
  int client_port_, peer_port_;
  std::unique_ptr<testkit::Process> proc_;
  bool ok_ = false;
};

// The CA and the client's key pair are set whether or not verification is skipped, so `skip` alone
// decides how cases with the same certificates differ.
platform::etcd::Options TlsOptions(const testkit::TestCerts& certs, const TlsEtcd& etcd,
                                   bool skip) {
  platform::etcd::Options o;
  o.endpoints = {etcd.endpoint()};
  o.dial_timeout = 3s;
  o.cert_file = certs.client_cert.string();
  o.key_file = certs.client_key.string();
  o.ca_file = certs.ca.string();
  o.insecure_skip_verify = skip;
  return o;
}

TEST(EtcdTls, ServerCertificateVerifiedUnlessSkipped) {
  testkit::TestCerts right("IP:127.0.0.1");
  testkit::TestCerts wrong("DNS:etcd.other.example");
  ASSERT_TRUE(right.ok && wrong.ok);
  struct Case {
    const char* name;
    // A reference to `right` or `wrong` above, which both live until the test ends.
    const testkit::TestCerts& certs;
    bool skip;
    bool connects;
  } cases[] = {
      {"right name, verified", right, false, true},
      {"another name, verified", wrong, false, false},
      {"another name, not verified", wrong, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new etcd for each case, with its own ports and an empty data directory, so nothing carries
    // over from the case before.
    TlsEtcd etcd(c.certs);
    ASSERT_TRUE(etcd.ok()) << etcd.log();
    ASSERT_TRUE(etcd.Ctl("put tls/k v"));
    auto client = platform::etcd::Client::Connect(TlsOptions(c.certs, etcd, c.skip));
    // Compares the outcome with the expected one, so a connection that succeeds with the wrong
    // name fails the test just as a refused good one does.
    ASSERT_EQ(client.ok(), c.connects) << (client ? "" : client.error().message);
    // Reached without a client only where the refusal was expected; there is nothing to read then.
    if (!client) continue;
    auto kvs = (*client)->GetPrefix("tls/");
    ASSERT_TRUE(kvs) << kvs.error().message;
    ASSERT_EQ(kvs->kvs.size(), 1u);
    EXPECT_EQ(kvs->kvs[0].value, "v");
  }
}

// Both passes share one etcd and one backend and differ only in InsecureSkipVerify, so the setting
// alone explains why one starts and the other does not.
TEST(EtcdTls, DiscoveryWithInsecureSkipVerify) {
  testkit::TestCerts certs("DNS:etcd.other.example");
  ASSERT_TRUE(certs.ok);
  TlsEtcd etcd(certs);
  ASSERT_TRUE(etcd.ok()) << etcd.log();
  testkit::FakeBackend backend;
  // The instance is stored under the configured key plus "/1", with its address as the value.
  ASSERT_TRUE(etcd.Ctl("put tncol.tnbase/1 " + backend.address()));
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    testkit::ServiceFiles files;
    files.tnbase = "TnBase:\n  Etcd:\n    Hosts: [" + etcd.endpoint() +
                   "]\n    Key: tncol.tnbase\n    CertFile: " + certs.client_cert.string() +
                   "\n    CertKeyFile: " + certs.client_key.string() +
                   "\n    CACertFile: " + certs.ca.string() +
                   "\n    InsecureSkipVerify: " + (skip ? "true" : "false") + "\n";
    auto proc = files.Start();
    if (skip) {
      ASSERT_TRUE(testkit::WaitForPort(files.port, 15s)) << proc->err();
      EXPECT_NE(proc->err().find("etcd's TLS certificate is not verified (InsecureSkipVerify)"),
                std::string::npos)
          << proc->err();
      // The configuration holds no backend address, so a call that reaches the backend proves that
      // the address came from etcd.
      auto res = testkit::HttpDo(files.port, "POST", "/katn/base/getLabel",
                                 {{"userId", "u"}, {"appId", "a"}});
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(backend.Calls().size(), 1u);
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(15s), 0);
    } else {
      // Full verification: the certificate names another host, discovery finds nothing
      // and the blocking dial gives up.
      EXPECT_EQ(proc->Wait(20s), 1);
      EXPECT_NE(proc->err().find("rpc dial: discov://" + etcd.endpoint() + "/tncol.tnbase"),
                std::string::npos)
          << proc->err();
      // The warning belongs to the skipping case alone and must not appear when verification is
      // on.
      EXPECT_EQ(proc->err().find("InsecureSkipVerify"), std::string::npos);
    }
  }
}

// TLS files that do not hold what they should end start-up with the file at fault named,
// before any etcd is dialled.
TEST(EtcdTls, FilesThatDoNotParseEndStartUp) {
  testkit::TestCerts certs("IP:127.0.0.1");
  // A second, equally valid set for the same host, so that its key is wrong only in not matching
  // the first certificate.
  testkit::TestCerts other("IP:127.0.0.1");
  ASSERT_TRUE(certs.ok && other.ok);
  testkit::TempDir dir;
  auto junk = dir.Write("junk.pem", "not a certificate\n").string();
  struct Case {
    const char* name;
    std::string cert, key, ca;
    // Text that stderr must contain; for the file that is not there it stops after the path,
    // leaving the system's wording open.
    std::string want;
  };
  const std::string cert = certs.client_cert.string(), key = certs.client_key.string(),
                    ca = certs.ca.string();
  // Each case spoils one file and keeps the others good, so the message can only be about that
  // one. The key case passes the certificate file again: readable PEM, but with no private key in
  // it.
  const Case cases[] = {
      {"CA file without a certificate", cert, key, junk,
       "etcd TLS: " + junk + " holds no PEM certificate"},
      {"certificate file without one", junk, key, ca,
       "etcd TLS: " + junk + " holds no PEM certificate"},
      {"key file without a key", cert, cert, ca, "etcd TLS: " + cert + " holds no PEM private key"},
      {"a key of another certificate", cert, other.client_key.string(), ca,
       "etcd TLS: the key in " + other.client_key.string() +
           " does not belong to the certificate in " + cert},
      {"a file that is not there", cert, key, ca + ".gone", "open " + ca + ".gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ServiceFiles files;
    // No etcd is started for this test; the host only fills the setting, as start-up must end at
    // the files.
    files.tnbase =
        "TnBase:\n  Etcd:\n    Hosts: [127.0.0.1:1]\n    Key: tncol.tnbase\n    CertFile: " +
        c.cert + "\n    CertKeyFile: " + c.key + "\n    CACertFile: " + c.ca + "\n";
    auto proc = files.Start();
    EXPECT_EQ(proc->Wait(15s), 1);
    EXPECT_NE(proc->err().find(c.want), std::string::npos) << proc->err();
  }
}

}  // namespace
