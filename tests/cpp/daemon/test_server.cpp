// The listening server, client connections and the daemon run loop, over
// real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "daemon_fixture.h"

namespace kelvra_test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the loop until done() or two seconds have passed.
template <typename Done>
bool pump(const std::shared_ptr<kelvra::IOLoop>& loop, Done done) {
  // Gives up after two seconds, each pass waiting up to 5 ms for events; false is returned rather
  // than asserting so the caller can attach its own message.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    loop->wait(5);
  }
  return true;
}

// Records what a Server reports, to check the server's side of the contract.
class RecordingServer : public kelvra::Server {
 public:
  using Server::Server;
  // Copies each message out in full so the strings can be compared after the message is gone.
  void handle_message(std::shared_ptr<kelvra::ClientConnection>, std::shared_ptr<kelvra::Message> message) override {
    std::string bytes(message->get_length(), '\0');
    message->copy_data(0, reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
    messages.push_back(bytes);
  }
  void handle_connect(std::shared_ptr<kelvra::ClientConnection> connection) override {
    connections.push_back(connection);
    // The loop's handler count at the moment of the callback shows whether the connection was
    // registered before the server was told.
    handlers_at_connect.push_back(loop->handler_count());
  }
  void handle_disconnect(std::shared_ptr<kelvra::ClientConnection> connection) override {
    // Checked inside the callback: the connection is still open when the server hears of its end.
    EXPECT_TRUE(connection->is_connected()) << "told before the socket is closed";
    ++disconnects;
  }
  std::vector<std::string> messages;
  std::vector<std::shared_ptr<kelvra::ClientConnection>> connections;
  // Runs parallel to connections: one handler count per connect.
  std::vector<size_t> handlers_at_connect;
  int disconnects = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  // Creates the server on this fixture's loop and path and registers it, so the loop holds one
  // handler before any client arrives.
  std::shared_ptr<RecordingServer> start() {
    auto server = std::make_shared<RecordingServer>(loop, path);
    loop->add_handler(server);
    return server;
  }
  TempDir directory;
  std::string path = directory.path + "/daemon.sock";
  std::shared_ptr<kelvra::IOLoop> loop = std::make_shared<kelvra::IOLoop>();
};

TEST_F(ServerTest, AcceptsEveryPendingClientInOneEvent) {
  auto server = start();
  std::vector<int> clients;
  // All ten connect before the server handles any input, so all are pending at once.
  for (int i = 0; i < 10; ++i) clients.push_back(connect_unix(path));
  // One input event must accept every pending client, not one per event.
  ASSERT_TRUE(server->handle_input());
  ASSERT_EQ(server->connections.size(), 10u);
  // Connection i sees i + 2 handlers: the server, the i connections before it and itself, so it
  // joined the loop before handle_connect ran.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(server->handlers_at_connect[i], i + 2) << "registered before told";
  for (auto& connection : server->connections) {
    auto statistics = connection->get_statistics();
    // A fresh connection starts with every counter at zero.
    EXPECT_EQ(statistics.read + statistics.written + statistics.dropped, 0u);
    // The clients run in this process, so the peer's process and user are the test's own.
    EXPECT_EQ(connection->get_process(), getpid());
    EXPECT_EQ(connection->get_user(), static_cast<int>(getuid()));
  }
  for (int fd : clients) close(fd);
  ASSERT_TRUE(pump(loop, [&] { return server->disconnects == 10; }));
  // The extra 20 ms wait gives a second disconnect for the same client a chance to show before
  // counting.
  loop->wait(20);
  EXPECT_EQ(server->disconnects, 10) << "exactly one disconnect per client";
  // Only the server remains once every connection has gone.
  EXPECT_EQ(loop->handler_count(), 1u);
}

TEST_F(ServerTest, DeliversEveryMessageOfOneReadInOrder) {
  auto server = start();
  int client = connect_unix(path);
  ASSERT_TRUE(server->handle_input());
  // Three frames in one write; the last is short but complete, so nothing waits for more bytes.
  write_all(client, frame("first") + frame("second") + frame("thi"));
  // A single input event must deliver all three, in order.
  ASSERT_TRUE(server->connections.at(0)->handle_input());
  EXPECT_EQ(server->messages, (std::vector<std::string>{"first", "second", "thi"}));
  close(client);
}

TEST_F(ServerTest, StaleSocketFileIsReplacedAndOpenToAll) {
  // Binding and closing leaves a socket file with no listener behind it.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(stale);  // the file stays, nobody answers
  auto server = start();
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The server replaced the file and opened it for reading and writing by every user.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  int client = connect_unix(path);
  // A successful connect shows the new server, not the stale file, owns the path.
  EXPECT_GE(client, 0);
  close(client);
}

TEST_F(ServerTest, EmptyAddressTakesTheEnvironment) {
  // With an empty address the server takes its path from KELVRA_SOCKET.
  setenv("KELVRA_SOCKET", path.c_str(), 1);
  auto server = std::make_shared<RecordingServer>(loop, "");
  EXPECT_EQ(server->get_address(), path);
  // Destroying the server frees the path before the next construction.
  server.reset();
  // Set but empty: there is nothing to listen on.
  setenv("KELVRA_SOCKET", "", 1);
  ::testing::internal::CaptureStderr();
  // An empty variable leaves an empty path, so bind fails; its error is printed in perror form and
  // the constructor throws.
  EXPECT_THROW(std::make_shared<RecordingServer>(loop, ""), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bind: No such file or directory\n");
  // Restores the environment so later tests see no override.
  unsetenv("KELVRA_SOCKET");
}

// What must never be taken over or removed when a daemon binds a Unix path.
struct OccupiedCase {
  const char* name;
  // Puts something at the path before the daemon binds; anything that must stay alive, such as a
  // running server, goes into keep for the rest of the test.
  void (*occupy)(const std::string& path, std::vector<std::shared_ptr<kelvra::Server>>& keep);
  // The exact stderr line expected from the failed bind.
  const char* perror_line;
};

void PrintTo(const OccupiedCase& c, std::ostream* os) { *os << c.name; }

class OccupiedPathTest : public ServerTest, public ::testing::WithParamInterface<OccupiedCase> {};

TEST_P(OccupiedPathTest, BindFailsAndLeavesThePathAlone) {
  std::vector<std::shared_ptr<kelvra::Server>> keep;
  GetParam().occupy(path, keep);
  struct stat before;
  // lstat records the path's own inode, for the check that nothing replaced it.
  ASSERT_EQ(lstat(path.c_str(), &before), 0);
  ::testing::internal::CaptureStderr();
  try {
    // Construction must throw; reaching the next line means the occupied path was taken.
    kelvra::Router second(loop, path);
    ADD_FAILURE() << "bound over an occupied path";
  } catch (const std::runtime_error& failure) {
    // The exception names the path that could not be used.
    EXPECT_EQ(std::string(failure.what()), "Unable to listen on socket " + path);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().perror_line);
  struct stat after;
  ASSERT_EQ(lstat(path.c_str(), &after), 0);
  // Same inode: whatever was there was neither removed nor recreated.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  // Only the live daemon case keeps a server, and only it can accept a connection.
  if (!keep.empty()) {
    int client = connect_unix(path);
    EXPECT_GE(client, 0) << "the running daemon still answers";
    close(client);
  }
}

const OccupiedCase occupied_cases[] = {
    {"LiveDaemon",
     [](const std::string& path, std::vector<std::shared_ptr<kelvra::Server>>& keep) {
       // The server gets its own loop that never runs; its listening socket still accepts
       // connections.
       keep.push_back(std::make_shared<RecordingServer>(std::make_shared<kelvra::IOLoop>(), path));
     },
     "bind: Address already in use\n"},
    {"RegularFile", [](const std::string& path, std::vector<std::shared_ptr<kelvra::Server>>&) {
       // A regular file with content that must survive.
       std::ofstream(path) << "precious";
     },
     "bind: Address already in use\n"},
    {"Directory", [](const std::string& path, std::vector<std::shared_ptr<kelvra::Server>>&) {
       mkdir(path.c_str(), 0700);
     },
     "bind: Address already in use\n"},
};

// Names each instance after its case so a failure shows which occupant broke.
INSTANTIATE_TEST_SUITE_P(Occupied, OccupiedPathTest, ::testing::ValuesIn(occupied_cases),
                         [](const ::testing::TestParamInfo<OccupiedCase>& info) { return info.param.name; });

TEST_F(ServerTest, PathLongerThanSunPathIsRefusedNotTruncated) {
  // 120 characters after the directory is more than sun_path can hold.
  std::string long_path = directory.path + "/" + std::string(120, 'p');
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(std::make_shared<kelvra::Router>(loop, long_path), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bind: File name too long\n");
  // The directory must still be empty: the long path is refused before anything is created, not
  // bound under a shortened name.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + directory.path + "')\"").c_str()), 0) << "nothing created";
  // 107 bytes is the longest that fits.
  std::string longest = directory.path + "/" + std::string(107 - directory.path.size() - 1, 'q');
  // 107 characters plus the terminating zero byte fill sun_path.
  ASSERT_EQ(longest.size(), 107u);
  kelvra::Router fits(loop, longest);
  // Connecting on the full-length path shows it was bound unshortened.
  int client = connect_unix(longest);
  EXPECT_GE(client, 0);
  close(client);
}

// TCP addresses: the host part selects the interface.
struct TcpCase {
  const char* address;
  const char* bound_host;  // null: construction must fail
};

void PrintTo(const TcpCase& c, std::ostream* os) { *os << c.address; }

class TcpAddressTest : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpAddressTest, ListensOnTheNamedInterface) {
  auto loop = std::make_shared<kelvra::IOLoop>();
  // Failing cases check only that construction throws and some bind error was printed, since the
  // message differs by case.
  if (!GetParam().bound_host) {
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(std::make_shared<kelvra::Router>(loop, GetParam().address), std::runtime_error);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("bind: "), std::string::npos);
    return;
  }
  kelvra::Router router(loop, GetParam().address);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  // Reads back the address the listening socket was actually bound to.
  ASSERT_EQ(getsockname(router.get_file_descriptor(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &bound.sin_addr, text, sizeof(text));
  EXPECT_STREQ(text, GetParam().bound_host);
  // Every accepted case asks for port 0 or gives no usable port, so the kernel assigns one and it
  // cannot be 0.
  EXPECT_NE(ntohs(bound.sin_port), 0) << "port 0 picks an ephemeral port";
}

// localhost resolves to loopback, an empty host binds every interface, and an empty or non-numeric
// port still binds with an assigned port; an unresolvable name, two colons, or an address no local
// interface has must fail.
INSTANTIATE_TEST_SUITE_P(Hosts, TcpAddressTest,
                         ::testing::Values(TcpCase{"127.0.0.1:0", "127.0.0.1"}, TcpCase{"localhost:0", "127.0.0.1"},
                                           TcpCase{":0", "0.0.0.0"}, TcpCase{"0.0.0.0:", "0.0.0.0"},
                                           TcpCase{"127.0.0.1:x", "127.0.0.1"},
                                           TcpCase{"nowhere.invalid:0", nullptr}, TcpCase{"a:b:c", nullptr},
                                           TcpCase{"192.0.2.1:0", nullptr}));

TEST(TcpPortTest, PortInUseFails) {
  auto loop = std::make_shared<kelvra::IOLoop>();
  // Port 0 lets the kernel pick a free port, which is read back and asked for again.
  kelvra::Router first(loop, "127.0.0.1:0");
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  getsockname(first.get_file_descriptor(), reinterpret_cast<sockaddr*>(&bound), &length);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  ::testing::internal::CaptureStderr();
  // A second router on the same port must fail with the in-use error.
  EXPECT_THROW(std::make_shared<kelvra::Router>(loop, address), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bind: Address already in use\n");
}

// A client speaking raw frames to a daemon.
struct RawClient {
  explicit RawClient(const std::string& path) : fd(connect_unix(path)) {}
  ~RawClient() {
    // A test that closed fd itself sets it to -1, so it is not closed twice.
    if (fd >= 0) close(fd);
  }
  void send(const std::string& bytes) { write_all(fd, bytes); }
  void poll_socket() {
    // Reads whatever the socket holds, noting end-of-file; the parser keeps a partial frame until
    // the rest arrives.
    std::string bytes = read_available(fd, &eof);
    parser.feed(bytes);
    for (auto& p : parser.take()) packets.push_back(p);
  }
  // Reads first, then searches every control packet received so far, so a reply from an earlier
  // read still counts.
  bool has(const Fields& wanted) {
    poll_socket();
    for (auto& p : packets)
      if (p.channel == 0 && p.fields() == wanted) return true;
    return false;
  }
  int fd;
  FrameParser parser;
  std::vector<Packet> packets;
  bool eof = false;
};

// Bytes a broken or hostile client may send. Each must cost that client its
// connection and nothing else: the daemon keeps serving everybody else.
struct GarbageCase {
  const char* name;
  std::string bytes;
  // The sender closes its socket right after the bytes, leaving a frame cut off by the disconnect.
  bool close_after = false;
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class MalformedInputTest : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(MalformedInputTest, DisconnectsOnlyTheSender) {
  TempDir directory;
  auto loop = std::make_shared<kelvra::IOLoop>();
  auto router = std::make_shared<kelvra::Router>(loop, directory.path + "/d.sock");
  loop->add_handler(router);
  RawClient good(directory.path + "/d.sock");
  RawClient bad(directory.path + "/d.sock");
  good.send(command_frame({{"code", "5"}, {"key", "1"}, {"alias", "cam"}}) +
            command_frame({{"code", "3"}, {"key", "2"}, {"channel", "1"}}));
  // good creates "cam" as channel 1 and watches it; waiting for the confirmation with key 2
  // ensures the watch is in place before bad acts.
  ASSERT_TRUE(pump(loop, [&] { return good.has({{"code", "0"}, {"key", "2"}}); }));
  // bad subscribes, so its disconnect later shows at good as the count dropping from 1 to 0.
  bad.send(command_frame({{"code", "1"}, {"key", "1"}, {"channel", "1"}}));
  ASSERT_TRUE(pump(loop, [&] { return good.has({{"channel", "1"}, {"code", "-3"}, {"subscribers", "1"}, {"type", "subscribe"}}); }));

  bad.send(GetParam().bytes);
  if (GetParam().close_after) {
    // Setting fd to -1 keeps the destructor and the end-of-file check below off a closed
    // descriptor.
    close(bad.fd);
    bad.fd = -1;
  }
  // The unsubscribe reaching good shows the router dropped bad's membership when it disconnected
  // it.
  ASSERT_TRUE(pump(loop, [&] {
    return good.has({{"channel", "1"}, {"code", "-3"}, {"subscribers", "0"}, {"type", "unsubscribe"}});
  })) << "the sender's memberships went with it";
  if (bad.fd >= 0) {
    ASSERT_TRUE(pump(loop, [&] {
      bad.poll_socket();
      return bad.eof;
    })) << "the sender is disconnected";
  }
  // Only good is left as a client.
  EXPECT_EQ(router->get_client_count(), 1u);
  good.send(command_frame({{"code", "5"}, {"key", "3"}, {"alias", "cam"}}));
  EXPECT_TRUE(pump(loop, [&] {
    return good.has({{"alias", "cam"}, {"channel", "1"}, {"code", "-2"}, {"key", "3"}, {"type", ""}});
  })) << "the daemon still serves the others";
  RawClient newcomer(directory.path + "/d.sock");
  // A new name still gets the next id, 2, after the bad client is gone.
  newcomer.send(command_frame({{"code", "5"}, {"key", "0"}, {"alias", "new"}}));
  EXPECT_TRUE(pump(loop, [&] {
    return newcomer.has({{"alias", "new"}, {"channel", "2"}, {"code", "-2"}, {"key", "0"}, {"type", ""}});
  }));
  // Ends the router so it and its loop can be freed when they leave scope.
  router->shutdown();
}

// Each case breaks the framing or the dictionary in a different place; in GoodCommandThenGarbage
// the valid command comes first, yet the packet after it still costs the connection.
const GarbageCase garbage_cases[] = {
    {"PacketShorterThanChannelId", frame("ab")},
    {"ControlPacketWithoutCount", frame(int32(0))},
    {"DictionaryShorterThanItsCount",
     frame(packet(0, int32(3) + packed_string("code") + packed_string("1") + packed_string("key")))},
    {"NegativeStringLength", frame(packet(0, int32(1) + int32(-5) + "xxxxx"))},
    {"StringLongerThanPacket", frame(packet(0, int32(1) + int32(0x7FFFFFFF) + "x"))},
    {"BadFrameMarker", std::string("\x10\x00\x00\x00\x01x", 6)},
    // A bad length is seen when the byte after the header arrives.
    {"ZeroLengthFrame", std::string("\x0F\x00\x00\x00\x00y", 6)},
    {"OversizedFrame", std::string("\x0F\x00\x10\x00\x01y", 6)},
    {"KilledMidFrame", std::string("\x0F\x00\x00\x01\x00partial", 12), true},
    {"GoodCommandThenGarbage", command_frame({{"code", "9"}, {"key", "5"}, {"name", "x"}}) + frame("z")},
};

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Garbage, MalformedInputTest, ::testing::ValuesIn(garbage_cases),
                         [](const ::testing::TestParamInfo<GarbageCase>& info) { return info.param.name; });

// Thrown from the check hook to leave run_router at a chosen point.
struct StopRun {};

TEST(RunRouterTest, HooksBracketEveryWaitAndEveryoneIsDisconnectedAtTheEnd) {
  TempDir directory;
  std::string path = directory.path + "/run.sock";
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  rlimit lowered = limit;
  // The soft limit drops to at most 256 so the test can see run_router raise it.
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
  setrlimit(RLIMIT_NOFILE, &lowered);

  int released = 0, reacquired = 0, checks = 0;
  bool balanced = true;
  std::unique_ptr<RawClient> client;
  kelvra::DaemonHooks hooks;
  // release counts only when every earlier release was matched, reacquire only right after a
  // release; any other order clears balanced.
  hooks.release = [&] { balanced = balanced && released++ == reacquired; };
  hooks.reacquire = [&] { balanced = balanced && ++reacquired == released; };
  hooks.check = [&] {
    // The client connects and sends its command during the first check, once the listening socket
    // is up, so the later waits serve it.
    if (++checks == 1) {
      client = std::make_unique<RawClient>(path);
      client->send(command_frame({{"code", "5"}, {"key", "0"}, {"alias", "cam"}}));
    }
    // Throwing on the fourth check ends the run after four waits; released and reacquired both
    // reaching 4 shows each wait is bracketed and check runs after reacquire.
    if (checks == 4) throw StopRun();
  };
  EXPECT_THROW(kelvra::run_router(path, false, hooks), StopRun);
  EXPECT_TRUE(balanced);
  EXPECT_EQ(released, 4);
  EXPECT_EQ(reacquired, 4);

  struct rlimit raised;
  getrlimit(RLIMIT_NOFILE, &raised);
  // run_router raised the soft limit to the hard limit; the original limit is put back right
  // after.
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max) << "a daemon needs a descriptor per client";
  setrlimit(RLIMIT_NOFILE, &limit);

  ASSERT_TRUE(client);
  // Polls for up to about 100 ms for the close that ends the run.
  for (int i = 0; i < 100 && !client->eof; ++i) {
    client->poll_socket();
    usleep(1000);
  }
  EXPECT_TRUE(client->has({{"alias", "cam"}, {"channel", "1"}, {"code", "-2"}, {"key", "0"}, {"type", ""}}));
  EXPECT_TRUE(client->eof) << "clients see the daemon go";
  // connect_unix gives -1 because the listening socket is gone.
  EXPECT_EQ(connect_unix(path), -1) << "nothing listens any more";
}

TEST(RunRouterTest, FailedListeningSocketEndsTheRunBeforeAnyWait) {
  TempDir directory;
  std::string path = directory.path + "/file";
  // A regular file at the path makes bind fail.
  std::ofstream(path) << "x";
  int released = 0;
  kelvra::DaemonHooks hooks;
  hooks.release = [&] { ++released; };
  ::testing::internal::CaptureStderr();
  try {
    kelvra::run_router(path, true, hooks);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "Unable to listen on socket " + path);
  }
  ::testing::internal::GetCapturedStderr();
  // The failure comes before the first wait, so release never ran.
  EXPECT_EQ(released, 0);
}

TEST(RunRouterTest, VerbosePrintsTheTableAfterThe51stWaitOnly) {
  TempDir directory;
  int checks = 0;
  kelvra::DaemonHooks hooks;
  hooks.check = [&] {
    // Stopping at the 52nd check runs past the 51st wait, after which the verbose table is printed
    // once, with its title line.
    if (++checks == 52) throw StopRun();
  };
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(kelvra::run_router(directory.path + "/v.sock", true, hooks), StopRun);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " --------------------------- Router statistics --------------------------------- \n"
            "0 clients connected\n"
            "  FID  NAME     OUT      IN    DROP\n");
  // The counter is reset and the hook replaced so the quiet run also stops at 52.
  checks = 0;
  hooks.check = [&] {
    if (++checks == 52) throw StopRun();
  };
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(kelvra::run_router(directory.path + "/q.sock", false, hooks), StopRun);
  // Without verbose nothing is printed over the same number of waits.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace kelvra_test
