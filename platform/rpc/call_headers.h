#pragma once

// The request headers of one call in nghttp2's form. nghttp2 copies the values of the
// call and of the address when the stream starts; the method path and the settings' texts
// live as long as the client and are not copied.

#include <nghttp2/nghttp2.h>

#include <string>

#include "platform/config/settings.h"
#include "platform/rpc/call.h"
#include "platform/rpc/clock.h"
#include "platform/rpc/target.h"

namespace platform::rpc {

class CallHeaders {
 public:
  // `now` gives the time left to the call's deadline, if it has one; `conf` gives "app"
  // and "token" when `with_app_token`.
  CallHeaders(const CallState& call, const Address& addr, const config::RpcClientConf& conf,
              bool with_app_token, TimePoint now);
  CallHeaders(const CallHeaders&) = delete;
  CallHeaders& operator=(const CallHeaders&) = delete;

  const nghttp2_nv* data() const { return nv_; }
  size_t size() const { return n_; }

 private:
  void Add(std::string_view name, std::string_view value, bool value_static, bool per_call = false);

  std::string timeout_;
  nghttp2_nv nv_[14];
  size_t n_ = 0;
};

}  // namespace platform::rpc
