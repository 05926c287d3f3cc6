// The TFTP client against tftpd-hpa's in.tftpd on loopback, and against small
// scripted UDP peers where a behaviour needs a peer that misbehaves on cue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "log_capture.hpp"
#include "quorixlib/logging.hpp"
#include "quorixlib/tftp.hpp"
#include "tftpd.hpp"

namespace {

using namespace std::chrono_literals;
using quorixlib::TftpClient;
using quorixlib::TftpOpcode;
using quorixlib::TftpPacket;
using quorixlib::TftpSettings;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

// What the hook saw of one packet.
struct Seen {
  TftpOpcode opcode;
  std::uint16_t block;
  std::uint64_t index;
  std::size_t data_size;
  bool resend;
};

struct TftpRecorder {
  std::vector<Seen> seen;
  quorixlib::TftpPacketHook hook() {
    return [this](const TftpPacket& p) {
      seen.push_back({p.opcode, p.block, p.index, p.data.size(), p.resend});
    };
  }
};

// Source files for uploads, removed with the test.
class Files {
 public:
  Files() : dir_(std::filesystem::temp_directory_path() / ("zq-tftp-test-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A file of `size` pseudo-random bytes; returns its content.
  std::string make(const std::string& name, std::size_t size, std::uint64_t seed = 1) {
    std::string content(size, '\0');
    std::mt19937_64 rng(seed + size);
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    std::ofstream(path(name), std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    return content;
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// A plain UDP socket on 127.0.0.1 that plays (part of) a server by hand.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  sockaddr_in from{};
  std::uint16_t word(std::size_t at) const {
    return bytes.size() >= at + 2 ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]) : 0xffff;
  }
  std::uint16_t opcode() const { return word(0); }
  std::uint16_t block() const { return word(2); }
};

class UdpPeer {
 public:
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  std::optional<Datagram> recv(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    socklen_t len = sizeof d.from;
    const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
  }

  void send_to(const sockaddr_in& to, const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::vector<std::uint8_t> ack(std::uint16_t block) {
  return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block & 0xff)};
}

std::vector<std::uint8_t> error_packet(std::uint16_t code, const std::string& text) {
  std::vector<std::uint8_t> p = {0, 5, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff)};
  p.insert(p.end(), text.begin(), text.end());
  p.push_back(0);
  return p;
}

std::vector<std::uint8_t> wrq_bytes(const std::string& name) {
  std::vector<std::uint8_t> p = {0, 2};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  for (char c : std::string("octet")) p.push_back(static_cast<std::uint8_t>(c));
  p.push_back(0);
  return p;
}

// ---------------------------------------------------------------------------
// Against in.tftpd

TEST(TftpClientTftpd, FilesOfEverySizeArriveByteIdentical) {
  zqtest::TftpServer server;
  Files files;
  TftpClient client("127.0.0.1", server.port());

  struct Case {
    std::size_t size;
    std::string name;
  };
  const std::vector<Case> cases = {{0, "empty.bin"},     {1, "one.bin"},      {511, "b511.bin"},
                                   {512, "b512.bin"},    {1000, "b1000.bin"}, {1024, "b1024.bin"},
                                   {1 * MiB, "1m.bin"}, {40 * MiB, "40m.bin"}};
  std::vector<std::string> contents;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    contents.push_back(files.make(c.name, c.size));
    TftpRecorder rec;
    const auto started = Clock::now();
    const auto result = client.upload(files.path(c.name), c.name, rec.hook());
    const auto took = std::chrono::duration<double>(Clock::now() - started).count();
    if (c.size == 40 * MiB) RecordProperty("upload_40MiB_seconds", std::to_string(took));

    // A short block ends the transfer, so a multiple of 512 gets an extra empty one.
    const std::uint64_t blocks = c.size / 512 + 1;
    EXPECT_EQ(result.size, c.size);
    EXPECT_EQ(result.blocks, blocks);
    EXPECT_EQ(result.packets, blocks + 1 + result.resends);
    EXPECT_GT(result.duration, 0.0);
    EXPECT_NEAR(result.kbps, static_cast<double>(c.size) / 1024 * 8 / result.duration, 1e-6 * (1 + result.kbps));
    EXPECT_EQ(client.duration(), result.duration);
    EXPECT_EQ(client.kbps(), result.kbps);

    // Loopback loses nothing, but a busy machine may hold an answer back
    // beyond the round trip's wait: such re-sends repeat a packet just seen.
    ASSERT_EQ(rec.seen.size(), result.packets);
    std::erase_if(rec.seen, [](const Seen& s) { return s.resend; });
    ASSERT_EQ(rec.seen.size(), blocks + 1);
    EXPECT_EQ(rec.seen[0].opcode, TftpOpcode::WRQ);
    EXPECT_EQ(rec.seen[0].block, 0);
    bool in_order = true;
    for (std::uint64_t i = 1; i <= blocks; ++i) {
      const Seen& s = rec.seen[i];
      const std::size_t want = std::min<std::size_t>(512, c.size - (i - 1) * 512);
      in_order = in_order && s.opcode == TftpOpcode::DATA && s.index == i &&
                 s.block == static_cast<std::uint16_t>(i % 65536) && s.data_size == want;
    }
    EXPECT_TRUE(in_order) << "data packets out of sequence";
    if (c.size == 40 * MiB) {
      // Block numbers wrap from 65535 to 0 and go on counting.
      EXPECT_EQ(rec.seen[65535].block, 65535);
      EXPECT_EQ(rec.seen[65536].block, 0);
      EXPECT_EQ(rec.seen[65536].index, 65536u);
      EXPECT_EQ(rec.seen[65537].block, 1);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string got = server.read_file(cases[i].name);
    EXPECT_EQ(got.size(), contents[i].size());
    EXPECT_TRUE(got == contents[i]) << "content differs";
  }
}

TEST(TftpClientTftpd, HookSeesWriteRequestThenEachBlock) {
  zqtest::TftpServer server;
  Files files;
  TftpClient client("127.0.0.1", server.port());
  struct Case {
    std::size_t size;
    std::vector<std::size_t> data_sizes;  // the DATA packets, numbered from 1
  };
  const std::vector<Case> cases = {
      {1000, {512, 488}},
      {1024, {512, 512, 0}},
      {512, {512, 0}},
      {0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "hook" + std::to_string(c.size);
    files.make(name, c.size);
    TftpRecorder rec;
    client.upload(files.path(name), name, rec.hook());
    ASSERT_EQ(rec.seen.size(), c.data_sizes.size() + 1);
    EXPECT_EQ(rec.seen[0].opcode, TftpOpcode::WRQ);
    for (std::size_t i = 0; i < c.data_sizes.size(); ++i) {
      EXPECT_EQ(rec.seen[i + 1].opcode, TftpOpcode::DATA);
      EXPECT_EQ(rec.seen[i + 1].block, i + 1);
      EXPECT_EQ(rec.seen[i + 1].data_size, c.data_sizes[i]);
    }
  }
}

TEST(TftpClientTftpd, RefusedWriteEndsWithTheServersErrorCodeAndText) {
  using quorixlib::TftpErrorCode;
  zqtest::TftpServer creating;
  zqtest::TftpServer not_creating({.allow_create = false});
  // A file the server may not overwrite: not writable by its user.
  std::ofstream(creating.dir() / "locked.bin") << "old";
  std::filesystem::permissions(creating.dir() / "locked.bin", std::filesystem::perms::owner_read);
  Files files;
  files.make("fw.bin", 2000);
  struct Case {
    zqtest::TftpServer* server;
    std::string name;
    TftpErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&not_creating, "absent.bin", TftpErrorCode::FileNotFound, "File not found"},
      {&creating, "/etc/outside.bin", TftpErrorCode::FileNotFound, "File not found"},
      // The server passes the system's refusal on under code 0.
      {&creating, "locked.bin", TftpErrorCode::NotDefined, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TftpClient client("127.0.0.1", c.server->port());
    TftpRecorder rec;
    try {
      client.upload(files.path("fw.bin"), c.name, rec.hook());
      ADD_FAILURE() << "the upload was accepted";
    } catch (const quorixlib::TftpServerError& e) {
      EXPECT_EQ(e.code(), static_cast<std::uint16_t>(c.code)) << e.what();
      EXPECT_EQ(e.server_message(), c.text);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos);
    }
    // Refused before any data went out.
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].opcode, TftpOpcode::WRQ);
  }
  EXPECT_EQ(creating.read_file("locked.bin"), "old");
}

struct HookStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(TftpClientTftpd, ErrorFromTheHookEndsTheUploadUnchanged) {
  zqtest::TftpServer server;
  Files files;
  files.make("fw.bin", 4096);
  TftpClient client("127.0.0.1", server.port());
  TftpRecorder rec;
  const auto hook = [&](const TftpPacket& p) {
    rec.hook()(p);
    if (p.opcode == TftpOpcode::DATA && p.block == 3) throw HookStop("stop at 3");
  };
  EXPECT_THROW(client.upload(files.path("fw.bin"), "fw.bin", hook), HookStop);
  ASSERT_EQ(rec.seen.size(), 4u);
  EXPECT_EQ(rec.seen.back().block, 3);
}

// ---------------------------------------------------------------------------
// Failures of the network

// Before any round trip is known the first wait is the configured one when
// that is shorter than the initial wait for a local network; the write
// request is then sent until the budget, timeout × (resends + 1), is spent.
TEST(TftpClientNetwork, SilentPeerGivesTimeoutAfterTheSilenceBudget) {
  UdpPeer silent;
  Files files;
  files.make("fw.bin", 700);
  TftpClient client("127.0.0.1", silent.port(), TftpSettings{.timeout = 100ms, .resends = 2});
  TftpRecorder rec;
  const auto started = Clock::now();
  EXPECT_THROW(client.upload(files.path("fw.bin"), "fw.bin", rec.hook()), quorixlib::TftpTimeout);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);

  // The write request went out once and was re-sent twice, the hook seeing each.
  ASSERT_EQ(rec.seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec.seen[i].opcode, TftpOpcode::WRQ);
    EXPECT_EQ(rec.seen[i].resend, i > 0);
  }
  for (int i = 0; i < 3; ++i) {
    const auto d = silent.recv(100ms);
    ASSERT_TRUE(d) << "write request " << i;
    EXPECT_EQ(d->bytes, wrq_bytes("fw.bin"));
  }
  EXPECT_FALSE(silent.recv(50ms));
}

// Once the round trip is known, a block that goes unanswered is sent again
// after about that round trip, then after doubled waits up to the configured
// one; the upload ends when the peer has been silent for the whole budget,
// timeout × (resends + 1), and not sooner.
TEST(TftpClientNetwork, PeerSilentAfterTheFirstBlockGetsBackedOffResendsForTheWholeBudget) {
  UdpPeer listen, tid;
  Files files;
  files.make("fw.bin", 700);
  const TftpSettings settings{.timeout = 400ms, .resends = 2};
  TftpClient client("127.0.0.1", listen.port(), settings);
  TftpRecorder rec;
  auto upload = std::async(std::launch::async, [&] { return client.upload(files.path("fw.bin"), "fw.bin", rec.hook()); });

  const auto wrq = listen.recv(2s);
  ASSERT_TRUE(wrq);
  tid.send_to(wrq->from, ack(0));
  std::vector<Clock::time_point> arrivals;
  while (auto d = tid.recv(1500ms)) {
    EXPECT_EQ(d->opcode(), 3);
    EXPECT_EQ(d->block(), 1);
    arrivals.push_back(Clock::now());
  }
  try {
    upload.get();
    FAIL() << "no time-out";
  } catch (const quorixlib::TftpTimeout& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("of block 1 within 1.2 s"));
  }
  ASSERT_GE(arrivals.size(), 4u);
  // The first re-send follows the loopback's round trip, far sooner than the configured wait ...
  EXPECT_LT(arrivals[1] - arrivals[0], 200ms);
  // ... later ones wait longer, never much beyond the configured wait ...
  for (std::size_t i = 1; i + 1 < arrivals.size(); ++i) EXPECT_LT(arrivals[i + 1] - arrivals[i], 550ms);
  EXPECT_GT(arrivals.back() - arrivals[arrivals.size() - 2], arrivals[1] - arrivals[0]);
  // ... and the whole budget passes between the block's first sending and the end.
  EXPECT_GE(client.last_attempt().duration, 1.2);
  EXPECT_LT(arrivals.back() - arrivals.front(), 1200ms);
  EXPECT_LT(arrivals.size(), 12u);

  const auto& figures = client.last_attempt();
  EXPECT_EQ(figures.packets, rec.seen.size());
  EXPECT_EQ(figures.resends, arrivals.size() - 1);
  ASSERT_TRUE(figures.round_trip);
  EXPECT_LT(*figures.round_trip, 0.1);
  ASSERT_EQ(rec.seen.size(), arrivals.size() + 1);
  for (std::size_t i = 1; i < rec.seen.size(); ++i) {
    EXPECT_EQ(rec.seen[i].block, 1);
    EXPECT_EQ(rec.seen[i].resend, i > 1);
  }
}

// A peer that ignores the first sending of every tenth block, as a lossy
// network would: each loss costs about a round trip, not the configured
// 5 s wait.
TEST(TftpClientNetwork, LostBlocksCostARoundTripNotTheWholeWait) {
  UdpPeer listen, tid;
  Files files;
  const std::string content = files.make("fw.bin", 100 * 512 + 17);
  TftpClient client("127.0.0.1", listen.port());  // default settings: 5 s wait
  auto upload = std::async(std::launch::async, [&] { return client.upload(files.path("fw.bin"), "fw.bin"); });

  const auto wrq = listen.recv(2s);
  ASSERT_TRUE(wrq);
  const sockaddr_in client_addr = wrq->from;
  tid.send_to(client_addr, ack(0));
  std::string received;
  std::vector<int> dropped_once(102, 0);
  int dropped = 0;
  bool done = false;
  while (!done) {
    const auto d = tid.recv(3s);
    ASSERT_TRUE(d) << "the client stopped sending";
    const std::uint16_t block = d->block();
    ASSERT_LT(block, dropped_once.size());
    if (block % 10 == 0 && !dropped_once[block]) {
      dropped_once[block] = 1;
      ++dropped;
      continue;
    }
    if (received.size() == static_cast<std::size_t>(block - 1) * 512) {
      received.append(d->bytes.begin() + 4, d->bytes.end());
      done = d->bytes.size() < 4 + 512;
    }
    tid.send_to(client_addr, ack(block));
  }
  const auto result = upload.get();
  EXPECT_EQ(received, content);
  EXPECT_EQ(dropped, 10);
  // A busy machine may add a re-send that was not needed; never fewer.
  EXPECT_GE(result.resends, 10u);
  EXPECT_EQ(result.packets, 1u + result.blocks + result.resends);
  EXPECT_LT(result.duration, 2.5) << "ten losses cost " << result.duration << " s";
  ASSERT_TRUE(result.round_trip);
}

TEST(TftpClientNetwork, DuplicateAcksAndStrangersDoNotDisturbTheTransfer) {
  UdpPeer listen, tid, stranger;
  Files files;
  const std::string content = files.make("fw.bin", 1000);
  TftpClient client("127.0.0.1", listen.port(), TftpSettings{.timeout = 3s, .resends = 1});
  TftpRecorder rec;
  auto upload = std::async(std::launch::async, [&] { return client.upload(files.path("fw.bin"), "fw.bin", rec.hook()); });

  const auto wrq = listen.recv(2s);
  ASSERT_TRUE(wrq);
  const sockaddr_in client_addr = wrq->from;
  // A slow first answer: the round trip that the client learns from it keeps
  // its re-sends over a second away, so any packet seen below comes from an
  // answer, not a time-out.
  std::this_thread::sleep_for(600ms);
  tid.send_to(client_addr, ack(0));
  auto d1 = tid.recv(2s);
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->block(), 1);
  EXPECT_EQ(std::string(d1->bytes.begin() + 4, d1->bytes.end()), content.substr(0, 512));

  // A duplicate of the previous acknowledgement must not bring a re-send.
  tid.send_to(client_addr, ack(0));
  // Another port, and the server's first port once its transfer port is
  // known: both are strangers, get "unknown transfer id" and change nothing.
  stranger.send_to(client_addr, ack(1));
  listen.send_to(client_addr, ack(1));
  for (UdpPeer* p : {&stranger, &listen}) {
    const auto err = p->recv(2s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->opcode(), 5);
    EXPECT_EQ(err->word(2), 5);
  }
  EXPECT_FALSE(tid.recv(300ms)) << "the client answered a duplicate or a stranger";

  tid.send_to(client_addr, ack(1));
  auto d2 = tid.recv(2s);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->block(), 2);
  EXPECT_EQ(std::string(d2->bytes.begin() + 4, d2->bytes.end()), content.substr(512));
  tid.send_to(client_addr, ack(1));
  tid.send_to(client_addr, ack(2));

  const auto result = upload.get();
  EXPECT_EQ(result.blocks, 2u);
  EXPECT_EQ(result.resends, 0u);
  EXPECT_EQ(rec.seen.size(), 3u);
  EXPECT_FALSE(tid.recv(200ms));
}

// The sample rule: only a packet sent once, within a wait that was not
// backed off, times the round trip; a backed-off one counts only when it is
// answered within the wait it would have had without the back-off.
TEST(TftpRoundTripSample, OnlyUnhurriedFirstSendingsAreClean) {
  using us = std::chrono::microseconds;
  struct Row {
    bool resent, backed_off;
    us answered_after, wait_without_backoff;
    bool clean;
  } rows[] = {
      {false, false, us(2'000), us(20'000), true},      // the usual case
      {false, false, us(900'000), us(20'000), true},     // a plain first sending, answered late: still its own
      {true, false, us(2'000), us(20'000), false},       // Karn: either sending may be answered
      {true, true, us(2'000), us(20'000), false},
      {false, true, us(2'000), us(20'000), true},        // quicker than any server re-send: ends the back-off
      {false, true, us(20'000), us(20'000), true},
      {false, true, us(1'000'000), us(20'000), false},   // the server's re-sent acknowledgement after 1 s
      {false, true, us(20'001), us(20'000), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(quorixlib::tftp_clean_sample(r.resent, r.backed_off, r.answered_after, r.wait_without_backoff), r.clean)
        << r.resent << r.backed_off << " " << r.answered_after.count() << " " << r.wait_without_backoff.count();
}

// A backed-off first sending answered a second later (as by a server that
// re-sends its acknowledgement after 1 s) must not make a loopback's round
// trip look like a second: the next loss would cost that much.
TEST(TftpClientNetwork, AnAnswerToABackedOffFirstSendingIsNoRoundTripSample) {
  UdpPeer listen, tid;
  Files files;
  files.make("fw.bin", 5 * 512 + 100);
  TftpClient client("127.0.0.1", listen.port());  // default settings: 5 s wait
  auto upload = std::async(std::launch::async, [&] { return client.upload(files.path("fw.bin"), "fw.bin"); });

  const auto wrq = listen.recv(2s);
  ASSERT_TRUE(wrq);
  const sockaddr_in client_addr = wrq->from;
  tid.send_to(client_addr, ack(0));
  // Block 1: six sendings go unanswered (the wait doubles to over a second),
  // the seventh is answered too late to count as its answer.
  for (int sending = 1; sending <= 7; ++sending) {
    const auto d = tid.recv(3s);
    ASSERT_TRUE(d) << "sending " << sending;
    ASSERT_EQ(d->block(), 1);
  }
  std::this_thread::sleep_for(50ms);
  tid.send_to(client_addr, ack(1));
  // Block 2 goes once, with the backed-off wait, and is answered after a second.
  const auto d2 = tid.recv(3s);
  ASSERT_TRUE(d2);
  ASSERT_EQ(d2->block(), 2);
  EXPECT_FALSE(tid.recv(1000ms)) << "block 2 was sent again within its backed-off wait";
  tid.send_to(client_addr, ack(2));
  // The rest at once.
  for (;;) {
    const auto d = tid.recv(3s);
    ASSERT_TRUE(d) << "the client stopped sending";
    tid.send_to(client_addr, ack(d->block()));
    if (d->bytes.size() < 4 + 512) break;
  }
  const auto result = upload.get();
  ASSERT_TRUE(result.round_trip);
  EXPECT_LT(*result.round_trip, 0.05) << "a re-sent acknowledgement entered the estimate";
}

// When the server has ended its transfer after the last block (its port
// refuses the re-sent last block: its acknowledgement was lost), the upload
// says so with its own error, a kind of connection error, at once.
TEST(TftpClientNetwork, RefusalOfTheResentLastBlockTellsTheTransferEnded) {
  UdpPeer listen;
  auto tid = std::make_unique<UdpPeer>();
  Files files;
  files.make("fw.bin", 1000);  // blocks 1 and 2
  TftpClient client("127.0.0.1", listen.port(), TftpSettings{.timeout = 2s, .resends = 3});
  auto upload = std::async(std::launch::async, [&] { return client.upload(files.path("fw.bin"), "fw.bin"); });
  const auto wrq = listen.recv(2s);
  ASSERT_TRUE(wrq);
  tid->send_to(wrq->from, ack(0));
  ASSERT_TRUE(tid->recv(2s));
  tid->send_to(wrq->from, ack(1));
  const auto d2 = tid->recv(2s);
  ASSERT_TRUE(d2);
  ASSERT_EQ(d2->block(), 2);
  const auto closed = Clock::now();
  tid.reset();  // took the last block; its acknowledgement is lost and the port closed
  try {
    upload.get();
    FAIL() << "no error";
  } catch (const quorixlib::TftpLastAckLost& e) {
    EXPECT_EQ(e.code(), std::errc::connection_refused);
  }
  EXPECT_LT(Clock::now() - closed, 1s) << "the whole silence budget was waited out";
  EXPECT_EQ(client.last_attempt().blocks, 2u);
  EXPECT_GE(client.last_attempt().resends, 1u);
}

TEST(TftpClientNetwork, ErrorPacketDuringTheTransferCarriesCodeAndText) {
  UdpPeer listen, tid;
  Files files;
  files.make("fw.bin", 3000);
  TftpClient client("127.0.0.1", listen.port(), TftpSettings{.timeout = 3s, .resends = 1});
  auto upload = std::async(std::launch::async, [&] { return client.upload(files.path("fw.bin"), "fw.bin"); });
  const auto wrq = listen.recv(2s);
  ASSERT_TRUE(wrq);
  tid.send_to(wrq->from, ack(0));
  ASSERT_TRUE(tid.recv(2s));
  tid.send_to(wrq->from, error_packet(3, "Disk full"));
  try {
    upload.get();
    FAIL() << "no error";
  } catch (const quorixlib::TftpServerError& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.server_message(), "Disk full");
  }
}

TEST(TftpClientNetwork, RefusedPortFailsAtOnceWithTheSystemsError) {
  Files files;
  files.make("fw.bin", 100);
  // Nothing listens there: loopback answers with ICMP port unreachable.
  TftpClient client("127.0.0.1", zqtest::free_udp_port(), TftpSettings{.timeout = 5s, .resends = 3});
  const auto started = Clock::now();
  try {
    client.upload(files.path("fw.bin"), "fw.bin");
    FAIL() << "no error";
  } catch (const quorixlib::TftpConnectionError& e) {
    EXPECT_EQ(e.code(), std::errc::connection_refused);
    EXPECT_STREQ(e.what(), std::strerror(ECONNREFUSED));
  }
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(TftpClientNetwork, UnresolvableNameFailsWithTheResolversError) {
  Files files;
  files.make("fw.bin", 100);
  // A name with a blank is refused by the resolver itself, so no query
  // leaves the machine.
  TftpClient client("no such host", 69);
  TftpRecorder rec;
  try {
    client.upload(files.path("fw.bin"), "fw.bin", rec.hook());
    FAIL() << "no error";
  } catch (const quorixlib::TftpNameResolutionError& e) {
    EXPECT_EQ(e.code(), std::error_code(EAI_NONAME, quorixlib::getaddrinfo_category()));
    EXPECT_STREQ(e.what(), ::gai_strerror(EAI_NONAME));
  }
  EXPECT_TRUE(rec.seen.empty());
}

TEST(TftpClientNetwork, HookThrowingOnTheWriteRequestSendsNothing) {
  UdpPeer peer;
  Files files;
  files.make("fw.bin", 100);
  TftpClient client("127.0.0.1", peer.port());
  EXPECT_THROW(client.upload(files.path("fw.bin"), "fw.bin", [](const TftpPacket&) { throw HookStop("cancel"); }),
               HookStop);
  EXPECT_FALSE(peer.recv(100ms));
}

TEST(TftpClientNetwork, MissingLocalFileIsAFileError) {
  UdpPeer peer;
  TftpClient client("127.0.0.1", peer.port());
  EXPECT_THROW(client.upload("/nonexistent/fw.bin", "fw.bin"), std::filesystem::filesystem_error);
  EXPECT_FALSE(peer.recv(50ms));
}

// ---------------------------------------------------------------------------
// Reporting

TEST(TftpClientReport, SuccessIsLoggedAtInfoUnlessTheClientIsQuietened) {
  zqtest::TftpServer server;
  Files files;
  files.make("fw.bin", 5000);
  TftpClient client("127.0.0.1", server.port());

  zqtest::LogCapture log;
  client.upload(files.path("fw.bin"), "a.bin");
  const auto loud = log.messages("INFO");
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_THAT(loud[0], ::testing::StartsWith("TFTP: sent 5000 bytes in 10 blocks"));
  EXPECT_THAT(loud[0], ::testing::HasSubstr("kbit/s"));
  EXPECT_EQ(log.records().back().logger, "quorixlib.tftp");

  log.clear();
  quorixlib::set_log_level(quorixlib::LogComponent::tftp, spdlog::level::critical);
  client.upload(files.path("fw.bin"), "b.bin");
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
