#pragma once
// One bidirectional restore stream of the backup service: a writer thread sends the requests while the
// calling thread reads the responses, then the stream is finished. A request that the stream no longer
// takes is a failure of the restore even when the service ends the stream with OK: whatever was not
// sent is not restored.
#include <grpcpp/grpcpp.h>

#include <exception>
#include <memory>
#include <string>

#include "ts_include/ts_resources.h"

namespace vk_workmail {
namespace restore_stream {

struct Outcome {
  grpc::Status status;       // the final status of the stream
  bool every_request_taken;  // the writer sent all it meant to send
  std::string writer_error;  // the text of an exception that stopped the writer; empty: none
};

// Runs the stream: `write_all(stream)` runs on the writer thread and returns false as soon as a Write
// is refused (it sends nothing after that); WritesDone follows in any case. Every response goes to
// `on_response` on the calling thread. The writer is joined before Finish, and on every way out.
template <class Request, class Response, class WriteAll, class OnResponse>
Outcome exchange(const std::shared_ptr<grpc::ClientReaderWriter<Request, Response>>& stream,
                 grpc::ClientContext& client_context, WriteAll write_all, OnResponse on_response) {
  Outcome outcome{grpc::Status::OK, false, ""};
  ts_resources::JoinedThread writer([&outcome, stream, &write_all] {
    ts_resources::use_alternate_signal_stack();
    try {
      outcome.every_request_taken = write_all(*stream);
    } catch (const std::exception& e) {
      outcome.writer_error = e.what();
      outcome.every_request_taken = false;
    }
    stream->WritesDone();
  });
  {
    // When an exception leaves the reading, the call is cancelled before the writer is joined, so that a
    // writer waiting for the stream gets its refusal.
    ts_resources::ScopeGuard cancel([&client_context] { client_context.TryCancel(); });
    Response response;
    while (stream->Read(&response)) on_response(response);
    cancel.dismiss();
  }
  writer.join();
  outcome.status = stream->Finish();
  return outcome;
}

}  // namespace restore_stream
}  // namespace vk_workmail
