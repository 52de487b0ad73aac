// Answers to seed requests on HTTP connections: head checks, waiting for
// the body in any split, pairing answers with requests in order, refusals
// that close the connection, and the seed's delivery into the seed
// directory, on real loopback connections (driven directly, and through a
// running transmitter with a name server played by the test).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "content/seed_info.h"
#include "download/download_manager.h"
#include "download/mivoro_download_task.h"
#include "http_seed_test_util.h"
#include "net/http_socket.h"
#include "base/ring_buffer.h"
#include "peer/client_peer.h"
#include "base/game_id.h"
#include "protocol/http_packet.h"
#include "runtime/os_test_tmpdir.h"

using http_seed_test::CountedBuffer;
using http_seed_test::kHex;
using http_seed_test::kLoopback;
using http_seed_test::ReadFileText;
using http_seed_test::SendAll;
using http_seed_test::TreeOf;
using http_seed_test::WaitFor;
using http_seed_test::WriteFileText;

namespace {

[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new http_seed_test::RuntimeEnvironment);

// The separator printed when a head is looked at. Counting its copies in captured output tells how
// many times a head was parsed.
const std::string kDashes = "-----------------------------------------------------------------------\n";

// For example SeedPath(17) is "/seed/17-" followed by kHex. The number is printed unsigned here,
// unlike in RunningPeer::Request.
std::string SeedPath(uint32_t number) { return "/seed/" + std::to_string(number) + "-" + kHex; }

// A 200 answer whose Content-Length is the body's exact size; Answer("abc") announces 3.
std::string Answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Counts non-overlapping occurrences: each search resumes after the end of the last match, so "aa"
// occurs twice in "aaaa", not three times.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A client peer that records what the dispatcher delivers instead of
// posting or storing it.
class RecordingPeer : public CClientPeer {
 public:
  // The request path the seed was paired with, a copy of the seed's bytes, and the length the
  // dispatcher passed.
  struct Delivery {
    std::string request;
    std::string bytes;
    uint32_t length;
  };
  // The bytes are copied out before the buffer is released. Returning 0 keeps the Feed results at
  // 0, which the dispatch tests expect after every delivery.
  int ProcessHttpSeed(const std::string& request, RingBuffer* seed, uint32_t length) override {
    deliveries.push_back(
        Delivery{request, std::string(reinterpret_cast<const char*>(seed->Data()), seed->Length()), length});
    // The callee owns the seed buffer, as the ProcessHttpSeed tests below check through
    // CountedBuffer's live count.
    seed->Release();
    return 0;
  }
  std::vector<Delivery> deliveries;
};

// One HTTP connection of this node, read by calling the peer's handler
// directly; the test writes the name server's bytes at the far end.
class Connection {
 public:
  // The near end of a loopback pair, wrapped in an HTTP socket whose far end plays the name
  // server. The socket is read only when Feed or Close call OnHttpRead.
  Connection()
      : socket_(new CHttpSocket(pair_.near, false, nullptr, CInetAddr(kLoopback, 8080, true), CInetAddr(), 0, 0)) {}
  // The socket is given up through its reference count. The far end belongs to the test and is
  // closed here.
  ~Connection() {
    socket_->Release();
    tee_closesocket(pair_.far);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  CHttpSocket* Socket() { return socket_; }
  // Writes the bytes, waits until all of them can be read, then has the
  // peer read: the handler's result.
  int Feed(CSysPeer& peer, const std::string& bytes) {
    // The handler is called only once FIONREAD reports every written byte. One OnHttpRead then
    // sees the whole piece, and the split the test chose is the split the handler meets.
    EXPECT_TRUE(SendAll(pair_.far, bytes));
    EXPECT_TRUE(WaitFor([&] {
      uint32_t ready = 0;
      return tee_ioctl(pair_.near, TEE_FIONREAD, &ready) == 0 && ready >= bytes.size();
    }));
    return peer.OnHttpRead(socket_);
  }
  // The name server closes its end; the handler's result for that read.
  int Close(CSysPeer& peer) {
    // Half-closing the write side makes the near end readable with end of stream. The wait, up to
    // 15000 ms, lets the following read see the close rather than nothing.
    tee_shutdown(pair_.far, TEE_SHUT_WR);
    EXPECT_EQ(tee_socket_have_data_ex(pair_.near, 15000), 1);
    return peer.OnHttpRead(socket_);
  }

 private:
  http_seed_test::LoopbackPair pair_;
  CHttpSocket* socket_;
};

class HttpDispatch : public ::testing::Test {
 protected:
  RecordingPeer peer;
  Connection conn;
};

// For each cut from 1 to size - 1, the answer goes in two pieces. Each pass queues its own
// request, so after pass `cut` there are exactly `cut` deliveries: none may come before the last
// byte, and exactly one after it.
TEST_F(HttpDispatch, AnAnswerSplitAnywhereIsDeliveredOnceWithItsRequest) {
  // The body holds a blank line and a status line. Only Content-Length may decide where it ends; a
  // search for a head in the buffer would split it.
  const std::string body = "seed bytes\r\n\r\nHTTP/1.1 200 OK\r\n";  // looks like a head: it is body
  const std::string answer = Answer(body);
  testing::internal::CaptureStdout();
  for (size_t cut = 1; cut < answer.size(); ++cut) {
    conn.Socket()->AddRequest(SeedPath(static_cast<uint32_t>(cut)));
    ASSERT_EQ(conn.Feed(peer, answer.substr(0, cut)), 0) << cut;
    // Before the second piece, only the cut - 1 deliveries of earlier passes may exist.
    ASSERT_EQ(peer.deliveries.size(), cut - 1) << "delivered before the last byte, cut " << cut;
    ASSERT_EQ(conn.Feed(peer, answer.substr(cut)), 0) << cut;
    ASSERT_EQ(peer.deliveries.size(), cut) << cut;
    EXPECT_EQ(peer.deliveries.back().request, SeedPath(static_cast<uint32_t>(cut)));
    EXPECT_EQ(peer.deliveries.back().bytes, body) << cut;
    EXPECT_EQ(peer.deliveries.back().length, body.size());
  }
  // One byte per read: still one delivery, and the head is looked at once.
  conn.Socket()->AddRequest(SeedPath(1));
  // The output of the split loop is thrown away, so the checks below count only the
  // one-byte-per-read pass.
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // The split loop made answer.size() - 1 deliveries, and this pass adds one, hence answer.size()
  // below.
  for (char c : answer) ASSERT_EQ(conn.Feed(peer, std::string(1, c)), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.deliveries.size(), answer.size());
  EXPECT_EQ(peer.deliveries.back().bytes, body);
  // One separator although the head came in many reads: the head was parsed once. The headers are
  // printed without the space after the colon, Connection before Content-Length.
  EXPECT_EQ(CountOf(out, kDashes), 1u) << out;
  EXPECT_NE(out.find("Connection:close\nContent-Length:" + std::to_string(body.size()) + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Len:" + std::to_string(body.size()) + "\n"), std::string::npos) << out;
  // Every answer consumed its request and left the connection waiting for a head.
  EXPECT_TRUE(conn.Socket()->Requests().empty());
  EXPECT_FALSE(conn.Socket()->Head().parsed);
  EXPECT_EQ(conn.Socket()->Input().Length(), 0u);
  EXPECT_FALSE(conn.Socket()->ShutdownAfterSend());
}

// Three requests queued before any answer: answers are paired with them first in, first out.
TEST_F(HttpDispatch, AnswersArrivingTogetherGoToTheirRequestsInOrder) {
  conn.Socket()->AddRequest(SeedPath(1));
  conn.Socket()->AddRequest(SeedPath(2));
  conn.Socket()->AddRequest(SeedPath(3));
  const std::string first = Answer("first seed");
  const std::string rest = Answer("second") + Answer("third!");
  testing::internal::CaptureStdout();
  // The first answer and part of the next head, then everything else.
  ASSERT_EQ(conn.Feed(peer, first + rest.substr(0, 5)), 0);
  ASSERT_EQ(conn.Feed(peer, rest.substr(5)), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(peer.deliveries.size(), 3u);
  EXPECT_EQ(peer.deliveries[0].request, SeedPath(1));
  EXPECT_EQ(peer.deliveries[0].bytes, "first seed");
  EXPECT_EQ(peer.deliveries[1].request, SeedPath(2));
  EXPECT_EQ(peer.deliveries[1].bytes, "second");
  EXPECT_EQ(peer.deliveries[2].request, SeedPath(3));
  EXPECT_EQ(peer.deliveries[2].bytes, "third!");
  // Bytes beyond a body are reported and kept for the next answer.
  EXPECT_NE(out.find("Bar Seed File Len ERROR:Recv:15-[BUT]10\n"), std::string::npos) << out;
  // The first read held "first seed" (10) plus 5 bytes of the next status line, 15 in all, hence
  // the line checked above. The body part of the second read held "second" (6) followed by the
  // whole third answer, so Recv is 6 plus that answer's size while the want stays 6. The surplus
  // was still parsed later, since all three deliveries arrived.
  EXPECT_NE(out.find("Bar Seed File Len ERROR:Recv:" + std::to_string(6 + Answer("third!").size()) + "-[BUT]6\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(conn.Socket()->Requests().empty());
}

// Without Content-Length the length is 0. An empty seed is delivered at once, and "abc" is
// reported as surplus (Recv:3, but 0) and stays in the input buffer for the next head.
TEST_F(HttpDispatch, AnAnswerWithoutContentLengthDeliversAnEmptySeedAtOnce) {
  conn.Socket()->AddRequest(SeedPath(1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(conn.Feed(peer, "HTTP/1.1 200 OK\r\nServer: ns\r\n\r\nabc"), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(peer.deliveries.size(), 1u);
  EXPECT_EQ(peer.deliveries[0].length, 0u);
  EXPECT_EQ(peer.deliveries[0].bytes, "");
  EXPECT_NE(out.find("Bar Seed File Len ERROR:Recv:3-[BUT]0\n"), std::string::npos) << out;
  EXPECT_EQ(conn.Socket()->Input().Length(), 3u);
}

// Each case must make the read return -1 and deliver nothing, and the printed text shows which
// check refused.
TEST(HttpRefusal, BadAnswersCloseTheConnectionAndDeliverNothing) {
  const std::string path = SeedPath(1);
  // withRequest queues the path first. An empty printed text matches any output, so the colon case
  // checks only the result and the deliveries.
  struct Case {
    const char* what;
    bool withRequest;
    std::string bytes;
    std::string printed;
  } cases[] = {
      {"not found", true, "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc",
       "Not Found 200 with Server Response is: HTTP/1.1 404 Not Found\nContent-Length:3\n"},
      {"200 only in the reason", true, "HTTP/1.1 404 2000\r\nContent-Length: 0\r\n\r\n",
       "Not Found 200 with Server Response is: HTTP/1.1 404 2000\n"},
      {"nothing was requested", false, Answer("abc"), kDashes + "Connection:close\nContent-Length:3\n"},
      {"a request arrives", true, "GET " + path + " HTTP/1.1\r\nHost: peer\r\n\r\n", "Host:peer\n"},
      {"a request arrives unasked", false, "GET / HTTP/1.1\r\nHost: peer\r\n\r\n", "Host:peer\n"},
      {"body larger than a seed", true, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP seed of 67108865 bytes refused"},
      {"length the parser refuses", true, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP Content-Length refused"},
      {"header line without colon", true, "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", ""},
      {"not HTTP", true, "SSH-2.0-server\r\n\r\n", "NOT GET or HTTP RESPONS"},
      {"endless head", true, "HTTP/1.1 200 OK\r\nX: " + std::string(600, 'a'), "not found HTTP head!"},
  };
  // A fresh peer and connection per case, since a refusal ends the connection.
  for (const Case& c : cases) {
    RecordingPeer peer;
    Connection conn;
    if (c.withRequest) conn.Socket()->AddRequest(path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(conn.Feed(peer, c.bytes), -1) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(peer.deliveries.empty()) << c.what;
    EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << "\n" << out;
  }
}

// 67108864 is 64 × 1024 × 1024, one below the refused 67108865 above. It is accepted: the head is
// parsed and the 4 body bytes wait for the rest, with no delivery.
TEST(HttpRefusal, TheLargestSeedIsAwaited) {
  RecordingPeer peer;
  Connection conn;
  conn.Socket()->AddRequest(SeedPath(1));
  testing::internal::CaptureStdout();
  // Only "part" of the announced body arrives, so 0 means still waiting.
  EXPECT_EQ(conn.Feed(peer, "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\npart"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(peer.deliveries.empty());
  EXPECT_TRUE(conn.Socket()->Head().parsed);
}

// The name server closes before the answer is complete, at three points. The closing read returns
// -1 with its error line, and nothing is delivered.
TEST(HttpRefusal, TheServerClosingBeforeTheEndDeliversNothing) {
  struct Case {
    const char* what;
    std::string before;
  } cases[] = {
      {"nothing sent", ""},
      {"part of the head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const Case& c : cases) {
    RecordingPeer peer;
    Connection conn;
    conn.Socket()->AddRequest(SeedPath(1));
    testing::internal::CaptureStdout();
    // An empty prefix is not fed, so the first read the handler sees is the close itself.
    if (!c.before.empty()) {
      EXPECT_EQ(conn.Feed(peer, c.before), 0) << c.what;
    }
    EXPECT_EQ(conn.Close(peer), -1) << c.what;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(peer.deliveries.empty()) << c.what;
    EXPECT_NE(out.find("CSysPeer::OnHttpRead return ERROR:-1\n"), std::string::npos) << c.what << "\n" << out;
  }
}

// A null socket and a plain TCP socket are both refused with -1 before any parsing.
TEST(HttpRefusal, OnlyHttpConnectionsAreServed) {
  RecordingPeer peer;
  EXPECT_EQ(peer.OnHttpRead(nullptr), -1);
  http_seed_test::LoopbackPair pair;
  auto* tcp = new CTcpSocket(pair.near, false, nullptr, CInetAddr(kLoopback, 1, true), CInetAddr(), 0, 0);
  EXPECT_EQ(peer.DispatchHttpPacket(tcp, "HTTP/1.1 200 OK"), -1);
  tcp->Release();
  tee_closesocket(pair.far);
  // A head not parsed yet: nothing to do.
  Connection conn;
  testing::internal::CaptureStdout();
  // With a head not yet parsed, dispatch returns 0 and only prints the partial text.
  EXPECT_EQ(peer.DispatchHttpPacket(conn.Socket(), "HTTP/1.1 200"), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("DispatchHttpPacket:HTTP HEAD NOT FULL:HTTP/1.1 200\n"),
            std::string::npos);
}

// ---- delivery into the seed directory ------------------------------------------------------

TEST(ProcessHttpSeed, ASeedNoTaskWantsIsKeptUnderItsNameAndTheConnectionEnds) {
  // The default seed directory is the module path plus "/seed". The test points it into a
  // temporary directory so files land where TreeOf can list them.
  OsTempDir tmp;
  CClientPeer peer;
  EXPECT_EQ(peer.SeedDir(), std::string(tee_get_module_path()) + "/seed");
  peer.SetSeedDir(tmp / "seed");
  const std::string name = std::string("17-") + kHex + "-99";
  testing::internal::CaptureStdout();
  // No task wants this seed, so it is written to a file named after the path part following
  // "/seed/". The -1 result ends the connection. A suffix after the id ("-99") is accepted.
  EXPECT_EQ(peer.ProcessHttpSeed("/seed/" + name, new CountedBuffer("older"), 5), -1);
  EXPECT_EQ(peer.ProcessHttpSeed("/seed/" + name, new CountedBuffer("newer seed"), 10), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The second write replaced the first, so only "newer seed" remains, and the printed line shows
  // length 10 for both announced and wanted.
  EXPECT_EQ(ReadFileText(tmp / "seed/" + name), "newer seed");
  EXPECT_EQ(TreeOf(tmp.path()), (std::vector<std::string>{"seed", "seed/" + name}));
  EXPECT_NE(out.find("Recv SeedFile:" + name + " :Len:10:RealWant Len:10\n"), std::string::npos) << out;
  // Both buffers were released by the peer although each call returned -1.
  EXPECT_EQ(CountedBuffer::live.load(), 0);
}

// Each request is refused with -1 and its buffer freed. The forms are: empty, a wrong prefix, an
// empty name, an id one character short, parent steps with either slash, a trailing "..", and a
// newline.
TEST(ProcessHttpSeed, RequestsThatNameNoSafeSeedAreDropped) {
  OsTempDir tmp;
  CClientPeer peer;
  peer.SetSeedDir(tmp / "a/seed");
  const std::string id = kHex;
  const std::string requests[] = {
      "",
      "/seeds/17-" + id,
      "/seed/",
      "/seed/17-" + id.substr(0, 39),
      "/seed/17-" + id + "/../../../escaped",
      "/seed/17-" + id + "\\..\\..\\escaped",
      "/seed/17-" + id + "..",
      "/seed/17-" + id + "\n",
  };
  for (const std::string& request : requests) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(peer.ProcessHttpSeed(request, new CountedBuffer("seed"), 4), -1) << request;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountedBuffer::live.load(), 0) << request;
  }
  // A null buffer with length 0 is refused too.
  EXPECT_EQ(peer.ProcessHttpSeed("/seed/17-" + id, nullptr, 0), -1);
  // Not even the seed directory was made.
  EXPECT_EQ(TreeOf(tmp.path()), std::vector<std::string>{});
}

// A regular file stands where a directory must be created, so creation fails, the error is printed
// and the buffer is still released.
TEST(ProcessHttpSeed, ASeedDirectoryThatCannotBeMadeDropsTheSeed) {
  OsTempDir tmp;
  WriteFileText(tmp / "file", "x");
  CClientPeer peer;
  peer.SetSeedDir(tmp / "file/seed");
  testing::internal::CaptureStdout();
  EXPECT_EQ(peer.ProcessHttpSeed(SeedPath(17), new CountedBuffer("seed"), 4), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Create Dir:" + tmp / "file/seed" + " Error\n"), std::string::npos) << out;
  EXPECT_EQ(CountedBuffer::live.load(), 0);
}

// ---- through a running transmitter ----------------------------------------------------------

// A client peer whose transmitter runs with no listening port, no tracker
// traffic and no ticks.
class RunningPeer : public ::testing::Test {
 protected:
  // Both tick times are 600000 ms, longer than any test here, so no timer work runs during a test.
  // The qualified call runs CSysPeer's Initialize, not any CClientPeer override.
  void SetUp() override {
    peer.SetFeatureType(1);  // never registers
    TransmitterOptions o;
    o.taskId = 0x2E10;
    o.firstTickMs = 600000;
    o.tickPeriodMs = 600000;
    peer.SetTransmitterOptions(o);
    peer.SetSeedDir(tmp / "seed");
    ASSERT_EQ(peer.CSysPeer::Initialize(), 0);
    ASSERT_EQ(peer.StartTransmitter(), 0);
  }
  void TearDown() override { peer.Stop(); }

  // Sends the seed request for the game and accepts its connection at the
  // name server; checks the request line.
  tee_socket_t Request(uint32_t number, const CGameId& game) {
    // The request goes out through the running transmitter to the listener. rfind(..., 0) == 0
    // tests that the head starts with the expected request line.
    peer.Send(CBaseHttpPacket::MakeSeedRequest(kLoopback, number, game), CInetAddr(kLoopback, server.Port(), true),
              kPortHttp);
    const tee_socket_t conn = server.Accept();
    EXPECT_NE(conn, TEE_INVALID_SOCKET);
    const std::string head = http_seed_test::ReadUntil(conn, "\r\n\r\n");
    // The number is cast to int32_t: 3000000000 is requested as -1294967296, that is 3000000000 -
    // 4294967296.
    EXPECT_EQ(head.rfind("GET /seed/" + std::to_string(static_cast<int32_t>(number)) + "-" + kHex + " HTTP/1.1\r\n", 0),
              0u)
        << head;
    return conn;
  }

  OsTempDir tmp;
  CClientPeer peer;
  http_seed_test::Listener server;
};

// Writes the pieces with a pause between, so they arrive in separate reads.
void SendInPieces(tee_socket_t s, const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(SendAll(s, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// For each number an older seed file exists first, and the stored file must end up holding the new
// body.
TEST_F(RunningPeer, ASeedFromTheNameServerIsStoredAndTheConnectionClosed) {
  CGameId game;
  ASSERT_EQ(game.FromString(kHex), 0);
  // Game numbers above 2^31 - 1 travel with a sign.
  for (uint32_t number : {17u, 3000000000u}) {
    const std::string name = std::to_string(static_cast<int32_t>(number)) + "-" + kHex;
    std::filesystem::create_directories(tmp / "seed");
    WriteFileText(tmp / "seed/" + name, "an older seed of this game");
    // 17 % 7 = 3 gives 'd', and 3000000000 % 7 = 4 gives 'e', so the two bodies differ.
    const std::string body(3000, static_cast<char>('a' + number % 7));
    const std::string answer = Answer(body);
    testing::internal::CaptureStdout();
    const tee_socket_t conn = Request(number, game);
    // The head is 60 bytes (17 + 22 + 19 + 2), so the first piece ends inside the head, the second
    // 20 bytes into the body, and the last carries the final 1980 of the 3060 bytes.
    SendInPieces(conn, {answer.substr(0, 20), answer.substr(20, 60), answer.substr(80, 1000), answer.substr(1080)});
    // With no task wanting the seed, the node stores it and closes the connection.
    const bool closed = http_seed_test::WaitClosed(conn);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed) << number;
    EXPECT_EQ(ReadFileText(tmp / "seed/" + name), body) << number << "\n" << out;
    tee_closesocket(conn);
  }
  // Exactly one file per number: the older seeds were overwritten, not kept beside.
  EXPECT_EQ(TreeOf(tmp / "seed").size(), 2u);
  EXPECT_TRUE(WaitFor([&] { return peer.Transmitter()->ConnectionCount() == 0; }));
}

// The seed's hash becomes the game id in the task's URL, so the task takes the seed itself. The
// task requests it from the name server added here.
TEST_F(RunningPeer, ARunningDownloadGetsTheSeedItAskedForAndKeepsTheConnection) {
  // A small game and its seed; the seed's hash is the game's id.
  WriteFileText(tmp / "game.exe", std::string(5000, 'g'));
  auto* info = new CSeedInfo();
  ASSERT_EQ(info->GenerateFromDir(tmp.path(), 4096, "game.exe", "", "Game"), 0);
  info->SetGameNumber(21);
  std::vector<uint8_t> seed;
  ASSERT_EQ(info->GenSeed(&seed, true), 0);
  const CGameId game(info->GetSeedHash());
  info->Release();

  DownLoadManager* manager = peer.GetDownLoadManager();
  manager->AddNameServer(CInetAddr(kLoopback, server.Port(), true));
  const std::string url = "MVR://Game&5000&" + game.ToString() + "=21";
  auto* task = static_cast<MivoroDownLoadTask*>(manager->CreateTask(url.c_str(), (tmp / "game").c_str()));
  ASSERT_NE(task, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(manager->StartTask(task), 0);
  // The task asks the name server itself.
  const tee_socket_t conn = server.Accept();
  ASSERT_NE(conn, TEE_INVALID_SOCKET);
  const std::string head = http_seed_test::ReadUntil(conn, "\r\n\r\n");
  const std::string answer = Answer(std::string(seed.begin(), seed.end()));
  // The answer arrives in three pieces of 30, 40 and the rest.
  SendInPieces(conn, {answer.substr(0, 30), answer.substr(30, 40), answer.substr(70)});
  const bool loaded = WaitFor([&] { return task->HasSeed(); });
  // Sampled right after the task has its seed: one connection means the node did not close it.
  const size_t connections = peer.Transmitter()->ConnectionCount();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(head.rfind("GET /seed/21-" + game.ToString() + " HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_TRUE(loaded) << out;
  EXPECT_EQ(connections, 1u) << "a seed posted to its task leaves the connection open";
  EXPECT_FALSE(std::filesystem::exists(tmp / "seed")) << "a seed a task took is not kept as a file";
  tee_closesocket(conn);
  EXPECT_EQ(manager->DeleteTask(task, true), 0);
}

// A 404 split across two reads still closes the connection, and nothing at all appears in the
// temporary directory.
TEST_F(RunningPeer, ANotFoundAnswerClosesTheConnectionAndStoresNothing) {
  CGameId game;
  ASSERT_EQ(game.FromString(kHex), 0);
  testing::internal::CaptureStdout();
  const tee_socket_t conn = Request(17, game);
  SendInPieces(conn, {"HTTP/1.1 404 Not Found\r\n", "Content-Length: 4\r\n\r\nnone"});
  const bool closed = http_seed_test::WaitClosed(conn);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed);
  EXPECT_NE(out.find("Not Found 200 with Server Response is: HTTP/1.1 404 Not Found\n"), std::string::npos) << out;
  EXPECT_TRUE(TreeOf(tmp.path()).empty());
  tee_closesocket(conn);
}

}  // namespace
