// Arbitrary bytes on a control socket: every frame read_frame returns is
// decoded as each of the messages a peer may send (Request, Response,
// AttachControl, ServerEvent), and the whole input is decoded as each of
// them too, so the JSON readers see raw text as well as framed text. A
// message that decodes must encode to text that decodes to the same message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/sys/fd.hpp"

namespace {

using namespace vorsa;

// Far below a socket's buffer, so the whole input is written before the
// reader starts and no second thread is needed.
constexpr size_t kMaxInput = 64 * 1024;

template <typename M>
void check_round_trip(const Result<M>& decoded) {
  if (!decoded) return;
  auto again = M::decode(decoded->encode());
  if (!again || !(*again == *decoded)) std::abort();
}

void decode_all(std::string_view payload) {
  check_round_trip(Request::decode(payload));
  check_round_trip(AttachControl::decode(payload));
  check_round_trip(ServerEvent::decode(payload));
  // A response's result is a generic value: decoding is what is under test.
  auto response = Response::decode(payload);
  if (response) (void)std::move(*response).into_result();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decode_all(input);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  UniqueFd writer(fds[0]), reader(fds[1]);
  if (!send_all(writer.get(), input)) std::abort();
  writer.reset();
  for (;;) {
    auto frame = read_frame(reader.get());
    if (!frame || !frame->has_value()) break;
    Frame f = std::move(**frame);
    if (f.frame_type < kJsonFrame || f.frame_type > kReservedFrame) std::abort();
    if (f.frame_type == kJsonFrame) decode_all(f.payload);
    (void)frame_json<Request>(std::move(f));
  }
  return 0;
}
