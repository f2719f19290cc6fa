// The benchmark backend: a callback-API gRPC server answering every method at once with
// a prebuilt reply. Usage: bench_backend PORT

#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>

#include "bench/replies.h"
#include "platform/base/termination.h"
#include "rpc/tnbase/tnbase.h"
#include "tnbase.grpc.pb.h"

namespace {

// Both replies are parsed from text once, in the constructor, and are only read afterwards, so
// calls on several threads can copy them without a lock.
class Backend : public tncol::tnbase::CallbackService {
 public:
  Backend() {
    google::protobuf::TextFormat::ParseFromString(bench::LabelsReply(), &labels_);
    google::protobuf::TextFormat::ParseFromString(bench::NewestReply(), &newest_);
  }

// Defines one override for each method that TNBASE_METHODS lists. Finishing the default reactor
// inside the handler completes the call without handing it to another thread.
#define BENCH_METHOD(Method, Req, Res)                                                  \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* ctx, const tncol::Req*, \
                                   tncol::Res* res) override {                          \
    Fill(res);                                                                          \
    auto* r = ctx->DefaultReactor();                                                    \
    r->Finish(grpc::Status::OK);                                                        \
    return r;                                                                           \
  }
  TNBASE_METHODS(BENCH_METHOD)
#undef BENCH_METHOD

 private:
  // Overload resolution prefers the two exact non-template overloads below, so any other response
  // type lands here and goes out empty.
  template <class Res>
  void Fill(Res*) {}
  void Fill(tncol::GetLabelActionRes* r) { *r = labels_; }
  void Fill(tncol::NewsetBiddingResp* r) { *r = newest_; }

  tncol::GetLabelActionRes labels_;
  tncol::NewsetBiddingResp newest_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::TerminationSignals signals;  // before the server's threads
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  // Declared before the server so that it is destroyed after it: the server keeps only a pointer
  // to the service.
  Backend service;
  grpc::ServerBuilder b;
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // With port 0 the system picks a free port, and BuildAndStart writes it back into port for the
  // READY line.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  std::printf("READY %d\n", port);
  std::fflush(stdout);
  signals.Wait();
  server->Shutdown();
  return 0;
}
