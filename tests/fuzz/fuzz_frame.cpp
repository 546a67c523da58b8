// The host pipe's reading side: the frame decoder fed in arbitrary pieces, then each body
// sorted as the dispatcher sorts it (and read as a completion or a response).
#include <string>
#include <vector>

#include "bridge/dispatch.hpp"
#include "bridge/frame.hpp"
#include "fuzz_support.hpp"

using namespace kmcp;

namespace {

struct Decoded {
  std::vector<std::string> bodies;
  bool failed = false;
  bool midFrame = false;
};

void sortBody(std::string_view body) {
  bridge::Routed r = bridge::sortMessage(body);
  switch (r.kind) {
    case bridge::Routed::Kind::TaskCompleted:
      (void)bridge::readCompletion(r.message);
      break;
    case bridge::Routed::Kind::Response:
      (void)bridge::requestIDOf(r.response.ID);
      break;
    case bridge::Routed::Kind::Unparsable:
    case bridge::Routed::Kind::UnparsableResponse:
      KMCP_FUZZ_CHECK(!r.error.empty(), body);
      break;
    case bridge::Routed::Kind::Ignored:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Chunker chunker(data, size);
  const std::string_view stream = chunker.rest();

  // In pieces.
  Decoded pieces;
  bridge::FrameDecoder decoder;
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t n = std::min(chunker.next(), stream.size() - pos);
    if (!decoder.feed(stream.substr(pos, n))) pieces.failed = true;
    pos += n;
    while (auto body = decoder.next()) pieces.bodies.push_back(std::move(*body));
  }
  pieces.midFrame = decoder.midFrameForTesting();

  // At once: the same bodies, the same verdict.
  Decoded whole;
  bridge::FrameDecoder once;
  if (!once.feed(stream)) whole.failed = true;
  while (auto body = once.next()) whole.bodies.push_back(std::move(*body));
  whole.midFrame = once.midFrameForTesting();

  KMCP_FUZZ_CHECK(pieces.failed == whole.failed, "verdict depends on the pieces");
  KMCP_FUZZ_CHECK(pieces.bodies == whole.bodies, "bodies depend on the pieces");
  if (!whole.failed)
    KMCP_FUZZ_CHECK(pieces.midFrame == whole.midFrame, "midFrame depends on the pieces");

  // Re-encoding the bodies gives back the stream's prefix they came from.
  if (!whole.failed && !whole.midFrame) {
    std::string again;
    for (const auto& b : whole.bodies) again += bridge::encodeFrame(b).value();
    KMCP_FUZZ_CHECK(again == stream, "frames do not re-encode to the input");
  }

  for (const auto& body : whole.bodies) sortBody(body);
  // The bytes as one body too, so that JSON mutations need not keep a length header right.
  sortBody(stream);
  return 0;
}
