// Packets that reach the TFTP client from the server's side.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "quorixlib/tftp.hpp"
#include "quorixlib/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> packet(reinterpret_cast<const std::byte*>(data), size);
  try {
    // The first byte of the input is also passed as read_tftp_reply's second argument, so one
    // input both picks that argument and opens the packet; an empty input passes zero.
    const auto reply = quorixlib::read_tftp_reply(packet, size ? data[0] : 0);
    if (!quorixlib::text::is_valid_utf8(reply.message)) zqfuzz::foreign("read_tftp_reply", "message is no UTF-8");
    if (reply.kind == quorixlib::TftpReply::Kind::error) {
      // An error reply is also turned into a TftpServerError, whose what() must stay UTF-8 just as
      // the message does.
      const quorixlib::TftpServerError error(reply.error_code, reply.message);
      if (!quorixlib::text::is_valid_utf8(error.what())) zqfuzz::foreign("TftpServerError", "what() is no UTF-8");
    }
  } catch (const std::exception& error) {
    // Any std::exception ends the run as a finding, so every packet, however malformed, must yield
    // a reply.
    zqfuzz::foreign("read_tftp_reply", error.what());
  }
  return 0;
}
