#pragma once

// One connection to one backend address as the client's pools see it: HTTP/2 in the
// service (H2Conn), a scripted stand-in in tests. A connection belongs to one io thread;
// every member runs there, and so does every call it makes to its observer.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/rpc/grpc_reply.h"
#include "platform/rpc/target.h"

namespace platform::rpc {

namespace asio = boost::asio;

class Conn;

// Whoever waits for a stream's outcome; told once, on the connection's thread. On success
// `message` holds the reply message's bytes, which the owner may take (move from).
class StreamOwner {
 public:
  virtual void OnStreamDone(const Status& st, std::string& message) = 0;
  // For outcomes without bytes of the connection's own (failures, scripted replies).
  void OnStreamDone(const Status& st, std::string&& message) { OnStreamDone(st, message); }

 protected:
  ~StreamOwner() = default;
};

// One call's stream. The connection owns it until the stream has closed; the owner may
// leave earlier (deadline, cancellation), and the stream then ends without it. The frame
// and the owner are the client's; the rest is the HTTP/2 connection's bookkeeping.
struct Stream {
  std::string frame;  // 5-byte prefix + request message
  size_t sent = 0;
  ReplyDecoder decoder;
  StreamOwner* owner = nullptr;
  int32_t id = -1;
  bool opened = false;        // HEADERS went out: frames may now be sent on it
  bool reset_wanted = false;  // the owner left before HEADERS went out
  Status result;
  Stream* prev = nullptr;  // the connection's list of open streams
  Stream* next = nullptr;
};

// What the connection tells the pool that owns it, on the owning thread.
class ConnObserver {
 public:
  virtual void OnReady(Conn* c) = 0;
  // GOAWAY (or stream ids running out): streams in progress finish, new ones go elsewhere.
  virtual void OnDraining(Conn* c) = 0;
  // Closed; `error` says why, `was_ready` whether it ever became ready.
  virtual void OnClosed(Conn* c, const std::string& error, bool was_ready) = 0;
  // A stream ended, so another may start.
  virtual void OnStreamFreed(Conn* c) = 0;

 protected:
  ~ConnObserver() = default;
};

class Conn {
 public:
  enum class State { kConnecting, kReady, kDraining, kClosed };

  virtual ~Conn() = default;

  // Connects within `limit`; the observer hears OnReady or OnClosed.
  virtual void Connect(std::chrono::milliseconds limit) = 0;
  // Whether one more stream may start now.
  virtual bool CanStart() const = 0;
  // Starts a call; `headers` are copied. On failure the stream is not started.
  virtual Status Start(std::unique_ptr<Stream> s, const nghttp2_nv* headers, size_t n) = 0;
  // The owner leaves: the stream is reset and ends without it.
  virtual void Abandon(Stream* s) = 0;
  // Fails every stream with Unavailable and closes.
  virtual void Close(const std::string& why) = 0;
  // Detaches from the observer and closes without telling anyone (shutdown).
  virtual void Discard() = 0;

  virtual State state() const = 0;
  // Streams in progress.
  virtual size_t active() const = 0;
};

// Makes a connection, not yet connecting, to `addr` on the io thread of `ex`.
using ConnFactory = std::function<std::shared_ptr<Conn>(
    const asio::any_io_executor& ex, const Address& addr, ConnObserver* observer)>;

}  // namespace platform::rpc
