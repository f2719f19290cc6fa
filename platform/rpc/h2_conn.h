#pragma once

// One HTTP/2 connection to one backend address, owned by one io thread: nghttp2 does the
// framing, HPACK and flow control; the socket, the connect time limit and the write
// batching are ours. Every member runs on the owning thread; nothing here locks.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/rpc/conn.h"
#include "platform/rpc/grpc_reply.h"
#include "platform/rpc/target.h"

namespace platform::rpc {

class H2Conn final : public Conn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(asio::any_io_executor ex, Address addr, ConnObserver* observer);
  ~H2Conn() override;
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // Resolves (when the address is a name), connects within `limit`, and becomes ready
  // once the server's SETTINGS arrive.
  void Connect(std::chrono::milliseconds limit) override;

  // Ready, not refused by GOAWAY, under the server's MAX_CONCURRENT_STREAMS and with
  // stream ids left.
  bool CanStart() const override;
  Status Start(std::unique_ptr<Stream> s, const nghttp2_nv* headers, size_t n) override;
  // RST_STREAM(CANCEL) goes out: the server stops working on it.
  void Abandon(Stream* s) override;
  void Close(const std::string& why) override;
  void Discard() override;

  State state() const override { return state_; }
  size_t active() const override { return active_; }
  const Address& address() const { return addr_; }

 private:
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* self);

  void Connected();
  void ReadLoop();
  void Flush();
  void AfterNghttp2();  // runs what callbacks could not: completions, faults, closing
  void Unlink(Stream* s);
  void SetState(State s);

  asio::any_io_executor ex_;
  Address addr_;
  ConnObserver* observer_;
  asio::generic::stream_protocol::socket socket_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer connect_timer_;
  nghttp2_session* session_ = nullptr;
  State state_ = State::kConnecting;
  bool ever_ready_ = false;
  bool writing_ = false;
  bool in_nghttp2_ = false;    // inside mem_recv or mem_send: no nghttp2 calls, no callbacks out
  bool saw_settings_ = false;  // applied after nghttp2 returns
  bool saw_goaway_ = false;
  bool fault_ = false;  // a reply broke the protocol: drop the connection
  std::string fault_text_;
  std::string out_;
  std::vector<uint8_t> in_;
  Stream* streams_ = nullptr;  // open streams
  size_t active_ = 0;
  std::vector<Stream*> done_;  // closed by nghttp2, waiting to be completed
};

// The service's connections.
std::shared_ptr<Conn> NewH2Conn(const asio::any_io_executor& ex, const Address& addr,
                                ConnObserver* observer);

}  // namespace platform::rpc
