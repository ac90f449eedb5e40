// The control protocol as Router::handle_command answers it.
#include "daemon_fixture.h"

namespace kelvra_test {
namespace {

// An empty subclass, so these tests get their own suite name on the shared router fixture.
class ProtocolTest : public RouterTest {};

TEST_F(ProtocolTest, ReplyBuilders) {
  // A plain command holds only its code. A confirmation is code 0 plus the key. An error is code
  // -1 plus the key and the error text.
  EXPECT_EQ(fields_of(*kelvra::generate_command(7)), (Fields{{"code", "7"}}));
  EXPECT_EQ(fields_of(*kelvra::generate_confirm_command(42)), (Fields{{"code", "0"}, {"key", "42"}}));
  EXPECT_EQ(fields_of(*kelvra::generate_error_command(-5, "Not found")),
            (Fields{{"code", "-1"}, {"error", "Not found"}, {"key", "-5"}}));
}

// Every error reply, with the state it must leave untouched. Channel "camera"
// (type "image", identifier 1) exists; the asking peer is in no set.
struct ErrorCase {
  // This string also becomes the instantiated test's name, so it may only hold characters gtest
  // accepts in test names, such as letters, digits and underscores.
  const char* name;
  Fields command;
  const char* error;
};

// Lets gtest print a failing case as its name instead of dumping the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ProtocolErrorTest : public RouterTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ProtocolErrorTest, RepliesWithErrorAndChangesNothing) {
  Peer& owner = add_peer();
  Peer& asker = add_peer();
  // The first lookup on a fresh router yields identifier 1, so "camera" is channel 1, matching the
  // assumption the cases are written against.
  ASSERT_EQ(lookup(owner, "camera", "image"), 1);
  Fields command = GetParam().command;
  // Every case gets key 77 because commands without a key are ignored and get no reply. The error
  // reply must echo that key back.
  command["key"] = "77";
  EXPECT_EQ(reply(asker, command), (Fields{{"code", "-1"}, {"error", GetParam().error}, {"key", "77"}}));
  auto camera = router->get_channel(1);
  EXPECT_EQ(camera->get_type(), "image");
  EXPECT_FALSE(camera->is_subscribed(asker.connection));
  EXPECT_FALSE(camera->is_watching(asker.connection));
  // Channel 2 must still not exist, so that failed lookups (including the named ones) cannot have
  // created one.
  EXPECT_EQ(router->get_channel(2), nullptr) << "an error must not create a channel";
  EXPECT_EQ(asker.connection->get_name(), "");
}

// Identifier 0 and the non-numeric "abc" are treated like unknown channels. create "0" and "no"
// both refuse to create. Codes 0, 8, 11, negative codes and a missing code all get "Message
// unhandled".
const ErrorCase error_cases[] = {
    {"SubscribeUnknown", {{"code", "1"}, {"channel", "9"}}, "Channel does not exist"},
    {"SubscribeWithoutChannel", {{"code", "1"}}, "Channel does not exist"},
    {"SubscribeControlChannel", {{"code", "1"}, {"channel", "0"}}, "Channel does not exist"},
    {"UnsubscribeUnknown", {{"code", "2"}, {"channel", "-1"}}, "Channel does not exist"},
    {"WatchUnknown", {{"code", "3"}, {"channel", "2"}}, "Channel does not exist"},
    {"UnwatchUnknown", {{"code", "4"}, {"channel", "abc"}}, "Channel does not exist"},
    {"UnsubscribeNotSubscribed", {{"code", "2"}, {"channel", "1"}}, "Not subscribed"},
    {"UnwatchNotWatching", {{"code", "4"}, {"channel", "1"}}, "Not watching"},
    {"LookupWithoutAlias", {{"code", "5"}, {"type", "x"}}, "Channel argument not provided or illegal"},
    {"LookupEmptyAlias", {{"code", "5"}, {"alias", ""}}, "Channel argument not provided or illegal"},
    {"LookupUnknownWithoutCreate", {{"code", "5"}, {"alias", "other"}, {"create", "0"}}, "Channel does not exist"},
    {"LookupUnknownCreateNo", {{"code", "5"}, {"alias", "other"}, {"create", "no"}}, "Channel does not exist"},
    {"LookupOtherType", {{"code", "5"}, {"alias", "camera"}, {"type", "audio"}}, "Channel type does not match"},
    {"SubscribeByUnknownName", {{"code", "6"}, {"channel", "other"}}, "Channel does not exist"},
    {"QueryUnknownDescriptor", {{"code", "10"}, {"fid", "-1"}}, "Not found"},
    {"QueryWithoutDescriptor", {{"code", "10"}}, "Not found"},
    {"CodeZero", {{"code", "0"}}, "Message unhandled"},
    {"CodeEight", {{"code", "8"}}, "Message unhandled"},
    {"CodeEleven", {{"code", "11"}}, "Message unhandled"},
    {"NegativeCode", {{"code", "-3"}}, "Message unhandled"},
    {"NoCode", {{"channel", "1"}}, "Message unhandled"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ProtocolErrorTest, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A command without a key returns null and has no effect. This holds even for code 7, which would
// otherwise create a channel.
TEST_F(ProtocolTest, CommandWithoutKeyIsIgnored) {
  Peer& peer = add_peer();
  ASSERT_EQ(lookup(peer, "camera"), 1);
  EXPECT_EQ(router->handle_command(peer.connection, dictionary({{"code", "1"}, {"channel", "1"}})), nullptr);
  EXPECT_EQ(router->handle_command(peer.connection, dictionary({{"code", "7"}, {"channel", "new"}})), nullptr);
  EXPECT_FALSE(router->get_channel(1)->is_subscribed(peer.connection));
  EXPECT_EQ(router->get_channel(2), nullptr);
}

TEST_F(ProtocolTest, LookupCreatesThenFixesType) {
  Peer& peer = add_peer();
  // A lookup with no create field still creates the channel. Its reply has code -2 and echoes
  // alias, type, the new identifier and the key.
  EXPECT_EQ(reply(peer, {{"code", "5"}, {"key", "0"}, {"alias", "camera"}, {"type", "image"}}),
            (Fields{{"code", "-2"}, {"alias", "camera"}, {"type", "image"}, {"channel", "1"}, {"key", "0"}}));
  // Looking up a known channel without a type returns the stored type, here "image".
  EXPECT_EQ(reply(peer, {{"code", "5"}, {"key", "1"}, {"alias", "camera"}}),
            (Fields{{"code", "-2"}, {"alias", "camera"}, {"type", "image"}, {"channel", "1"}, {"key", "1"}}));
  // An untyped channel takes the first type a later lookup names, then keeps it.
  EXPECT_EQ(reply(peer, {{"code", "5"}, {"key", "2"}, {"alias", "audio"}}).at("type"), "");
  // Identifiers are handed out in order of creation: camera is 1, audio is 2, and depth becomes 3.
  EXPECT_EQ(reply(peer, {{"code", "5"}, {"key", "3"}, {"alias", "audio"}, {"type", "pcm"}}),
            (Fields{{"code", "-2"}, {"alias", "audio"}, {"type", "pcm"}, {"channel", "2"}, {"key", "3"}}));
  EXPECT_EQ(reply(peer, {{"code", "5"}, {"key", "4"}, {"alias", "audio"}, {"type", "wav"}}).at("error"),
            "Channel type does not match");
  EXPECT_EQ(router->get_channel(2)->get_type(), "pcm");
  // create "1" and an explicit true both create.
  EXPECT_EQ(reply(peer, {{"code", "5"}, {"key", "5"}, {"alias", "depth"}, {"create", "1"}}).at("channel"), "3");
}

TEST_F(ProtocolTest, SubscribeAndWatchLifecycle) {
  Peer& peer = add_peer();
  int id = lookup(peer, "camera");
  const std::string channel = std::to_string(id);
  auto ok = [](const char* key) { return Fields{{"code", "0"}, {"key", key}}; };
  // Subscribing and watching are tracked separately. Repeating any of the four operations fails
  // with "Already…" or "Not…" instead of succeeding twice.
  EXPECT_EQ(reply(peer, {{"code", "1"}, {"key", "1"}, {"channel", channel}}), ok("1"));
  EXPECT_EQ(reply(peer, {{"code", "1"}, {"key", "2"}, {"channel", channel}}).at("error"), "Already subscribed");
  EXPECT_EQ(reply(peer, {{"code", "3"}, {"key", "3"}, {"channel", channel}}), ok("3"));
  EXPECT_EQ(reply(peer, {{"code", "3"}, {"key", "4"}, {"channel", channel}}).at("error"), "Already watching");
  EXPECT_EQ(reply(peer, {{"code", "2"}, {"key", "5"}, {"channel", channel}}), ok("5"));
  EXPECT_EQ(reply(peer, {{"code", "2"}, {"key", "6"}, {"channel", channel}}).at("error"), "Not subscribed");
  EXPECT_EQ(reply(peer, {{"code", "4"}, {"key", "7"}, {"channel", channel}}), ok("7"));
  EXPECT_EQ(reply(peer, {{"code", "4"}, {"key", "8"}, {"channel", channel}}).at("error"), "Not watching");
}

TEST_F(ProtocolTest, SubscribeByName) {
  Peer& peer = add_peer();
  lookup(peer, "first");
  // Creating "first" beforehand makes camera's identifier 2, so the reply's channel_id is shown to
  // be the real identifier rather than a default.
  int id = lookup(peer, "camera");
  EXPECT_EQ(reply(peer, {{"code", "6"}, {"key", "9"}, {"channel", "camera"}}),
            (Fields{{"code", "0"}, {"key", "9"}, {"alias", "camera"}, {"channel_id", std::to_string(id)}}));
  EXPECT_TRUE(router->get_channel(id)->is_subscribed(peer.connection));
  EXPECT_EQ(reply(peer, {{"code", "6"}, {"key", "10"}, {"channel", "camera"}}).at("error"), "Already subscribed");
  // A failed subscribe by name does not reserve the name.
  EXPECT_EQ(reply(peer, {{"code", "6"}, {"key", "11"}, {"channel", "later"}}).at("error"), "Channel does not exist");
  // The failed subscribe to "later" used no identifier, so the next creation still gets 3.
  EXPECT_EQ(lookup(peer, "later"), 3);
}

TEST_F(ProtocolTest, CreateKeepsExistingChannels) {
  Peer& first = add_peer();
  Peer& second = add_peer();
  EXPECT_EQ(reply(first, {{"code", "7"}, {"key", "1"}, {"channel", "camera"}, {"type", "image"}}),
            (Fields{{"code", "0"}, {"key", "1"}}));
  // A code 7 for an existing name succeeds, but the original type stays and no second channel is
  // made.
  EXPECT_EQ(reply(second, {{"code", "7"}, {"key", "2"}, {"channel", "camera"}, {"type", "audio"}}),
            (Fields{{"code", "0"}, {"key", "2"}}));
  EXPECT_EQ(router->get_channel(1)->get_type(), "image");
  EXPECT_EQ(router->get_channel(2), nullptr);
  EXPECT_EQ(reply(first, {{"code", "7"}, {"key", "3"}}), (Fields{{"code", "0"}, {"key", "3"}}));
  EXPECT_EQ(router->get_channel(2)->get_type(), "") << "an empty name is a channel name too";
}

TEST_F(ProtocolTest, NameAndQuery) {
  Peer& camera = add_peer();
  Peer& asker = add_peer();
  // Code 9 names the sending connection, and code 9 without a name clears it again. Code 10 looks
  // up a connection by the router-side descriptor and answers with code -2 and the name.
  EXPECT_EQ(reply(camera, {{"code", "9"}, {"key", "1"}, {"name", "camera"}}), (Fields{{"code", "0"}, {"key", "1"}}));
  EXPECT_EQ(camera.connection->get_name(), "camera");
  const std::string fid = std::to_string(camera.connection->get_file_descriptor());
  EXPECT_EQ(reply(asker, {{"code", "10"}, {"key", "12"}, {"fid", fid}}),
            (Fields{{"code", "-2"}, {"fid", fid}, {"name", "camera"}, {"key", "12"}}));
  EXPECT_EQ(reply(camera, {{"code", "9"}, {"key", "2"}}), (Fields{{"code", "0"}, {"key", "2"}}));
  EXPECT_EQ(camera.connection->get_name(), "");
  // The listening socket is not a client.
  EXPECT_EQ(reply(asker, {{"code", "10"}, {"key", "3"}, {"fid", std::to_string(router->get_file_descriptor())}})
                .at("error"),
            "Not found");
}

TEST_F(ProtocolTest, FindWalksClientsByDescriptor) {
  Peer& a = add_peer();
  Peer& b = add_peer();
  EXPECT_EQ(router->find(a.connection->get_file_descriptor()), a.connection);
  EXPECT_EQ(router->find(b.connection->get_file_descriptor()), b.connection);
  // find only matches descriptors of connections the router holds. The peer's own socketpair end
  // and an unused number both give null.
  EXPECT_EQ(router->find(b.fd), nullptr);
  EXPECT_EQ(router->find(10000), nullptr);
}

}  // namespace
}  // namespace kelvra_test
