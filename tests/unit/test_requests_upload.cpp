// Streamed uploads: a 64 MiB file arrives byte-identical, read in blocks, and
// a retry sends it again from its beginning.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "http_server.hpp"
#include "quorixlib/requests.hpp"

using namespace quorixlib;
namespace rq = quorixlib::requests;
using namespace std::chrono_literals;
using zqtest::HttpServer;

namespace {

// 64 << 20 is 67,108,864 bytes, which is exactly 512 of the 131,072-byte blocks written below, so
// the writer loop ends on kSize with no partial block.
constexpr std::size_t kSize = 64u << 20;

// Each byte becomes two lowercase digits, high nibble first, so a byte 0xA7 gives "a7" and the
// text is twice length long.
std::string hex(const unsigned char* data, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 15]);
  }
  return text;
}

// Call update any number of times, then hex_digest once to finish; the EVP context is made in the
// constructor and freed in the destructor.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  void update(const char* data, std::size_t length) { EVP_DigestUpdate(context_, data, length); }
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    return hex(digest, length);
  }

 private:
  EVP_MD_CTX* context_;
};

// A file of random bytes and its digest, made on first use and removed at exit: only the
// processes that run these tests pay for its 64 MiB.
struct UploadFile {
  // The fixed seed 42 makes the bytes the same on every run, and the pid in the name keeps test
  // processes that run at once from sharing a file. The digest is fed the same blocks that are
  // written, so it matches the file without reading it back.
  UploadFile() : path(std::filesystem::temp_directory_path() / ("zq-upload-" + std::to_string(::getpid()) + ".bin")) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    Sha256 sha;
    std::vector<std::uint64_t> block(1 << 14);
    for (std::size_t written = 0; written < kSize; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      sha.update(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
    digest = sha.hex_digest();
  }
  ~UploadFile() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove(path, ec);
  }
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  std::filesystem::path path;
  std::string digest;
};

// A function-local static is built on the first call, with initialisation that the language makes
// thread-safe, and is destroyed at program exit.
const UploadFile& firmware() {
  static const UploadFile file;
  return file;
}

// Reads a file like FileBody and notes how it is read.
class WatchedFile final : public rq::BodySource {
 public:
  explicit WatchedFile(const std::filesystem::path& path) : file_(path) {}
  std::uint64_t size() const override { return file_.size(); }
  // Records the largest n the client asks for, so a test can check that the file is pulled in
  // bounded blocks rather than all at once.
  std::size_t read(char* buffer, std::size_t n) override {
    largest_block = std::max(largest_block, n);
    return file_.read(buffer, n);
  }
  void seek(std::uint64_t offset) override {
    ++seeks;
    file_.seek(offset);
  }
  std::size_t largest_block = 0;
  int seeks = 0;

 private:
  rq::FileBody file_;
};

// An upload endpoint that hashes what arrives. With stall_first, the first
// upload stops reading after 4 MiB and waits, so that the client gives up.
class UploadServer {
 public:
  explicit UploadServer(bool stall_first) {
    server.server().Post("/upload", [this, stall_first](const httplib::Request&, httplib::Response& res,
                                                        const httplib::ContentReader& reader) {
      // The counter is atomic because the handler runs on the server's threads while the test
      // reads it from its own thread.
      int attempt = ++uploads;
      Sha256 sha;
      std::size_t size = 0;
      bool complete = reader([&](const char* data, size_t length) {
        // Once 4 MiB (4,194,304 bytes) has arrived on attempt 1, the handler blocks for up to 6 s
        // and then returns false to stop reading. The client's 0.5 s or 3 s timeout runs out
        // first, which makes it retry.
        if (stall_first && attempt == 1 && size >= (4u << 20)) {
          server.wait_for_stop(6s);
          return false;
        }
        sha.update(data, length);
        size += length;
        return true;
      });
      // The reply reports what actually arrived, so the client can compare byte count and digest
      // with the file.
      nlohmann::json answer = {{"size", size}, {"sha256", sha.hex_digest()}, {"complete", complete}};
      res.set_content(answer.dump(), "application/json");
    });
    server.start();
  }
  HttpServer server;
  std::atomic<int> uploads{0};
};

// ASSERT_TRUE leaves only this helper on failure; the calling test still runs its later checks.
void expect_intact(const rq::QuorixResponse& response) {
  ASSERT_TRUE(response.parsed);
  EXPECT_EQ((*response.parsed)["size"], kSize);
  EXPECT_EQ((*response.parsed)["sha256"], firmware().digest);
}

// co_spawn with use_future hands back a future, and run() returns once the request coroutine
// finishes. get() then yields the response or rethrows the request's exception.
rq::QuorixResponse async_upload(int port, rq::BodySource& body, double timeout) {
  asio::io_context loop;
  rq::AsyncSession session = rq::get_session(loop.get_executor());
  auto result = asio::co_spawn(loop,
                               rq::async_request("POST", "127.0.0.1", "/upload",
                                                 {.port = port, .timeout = timeout, .data = &body, .session = &session}),
                               asio::use_future);
  loop.run();
  return result.get();
}

TEST(StreamedUpload, BlockingArrivesIntactAndIsReadInBlocks) {
  UploadServer peer(false);
  WatchedFile body(firmware().path);
  rq::Session session;
  expect_intact(rq::post("127.0.0.1", "/upload", {.port = peer.server.port(), .data = &body, .session = &session}));
  // No single read may ask for more than 1 MiB (1,048,576 bytes).
  EXPECT_LE(body.largest_block, 1u << 20);
  EXPECT_EQ(peer.uploads.load(), 1);
}

TEST(StreamedUpload, AsynchronousArrivesIntactAndIsReadInBlocks) {
  UploadServer peer(false);
  WatchedFile body(firmware().path);
  expect_intact(async_upload(peer.server.port(), body, 20));
  EXPECT_LE(body.largest_block, 1u << 20);
}

// The first attempt stalls half-way; the retry must send the whole file again.
TEST(StreamedUpload, BlockingRetrySendsTheWholeFileAgain) {
  UploadServer peer(true);
  rq::FileBody body(firmware().path);
  // The retry can only match the full size and digest if the client seeks this body back to offset
  // 0, because the first attempt already read more than 4 MiB.
  expect_intact(rq::post("127.0.0.1", "/upload", {.port = peer.server.port(), .timeout = 0.5, .data = &body}));
  EXPECT_EQ(peer.uploads.load(), 2);
}

TEST(StreamedUpload, AsynchronousRetrySendsTheWholeFileAgain) {
  UploadServer peer(true);
  rq::FileBody body(firmware().path);
  expect_intact(async_upload(peer.server.port(), body, 3));
  EXPECT_EQ(peer.uploads.load(), 2);
}

TEST(StreamedUpload, UnreadableFileIsAnErrorBeforeAnyRequest) {
  // FileBody opens its file when it is constructed, so a missing path throws before any connection
  // is made.
  EXPECT_THROW(rq::FileBody("/nonexistent/firmware.bin"), std::system_error);
}

}  // namespace
