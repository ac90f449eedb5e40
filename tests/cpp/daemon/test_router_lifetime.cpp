// A daemon that ends must free itself: the loop holds the router and its
// connections as handlers while the router holds the loop, so without an
// explicit break every router() call left the router, the loop and about
// 4.6 MB per client still connected at the end allocated for good.
#include "daemon_fixture.h"

namespace kelvra_test {
namespace {

TEST(RouterLifetime, ShutdownFreesRouterLoopAndConnections) {
  TempDir directory;
  std::weak_ptr<kelvra::IOLoop> weak_loop;
  std::weak_ptr<kelvra::Router> weak_router;
  std::weak_ptr<kelvra::ClientConnection> weak_connection;
  int client = -1;
  {
    auto loop = std::make_shared<kelvra::IOLoop>();
    auto router = std::make_shared<kelvra::Router>(loop, directory.path + "/d.sock");
    loop->add_handler(router);
    client = connect_unix(directory.path + "/d.sock");
    write_all(client, command_frame({{"code", "5"}, {"key", "1"}, {"alias", "cam"}}) +
                          command_frame({{"code", "1"}, {"key", "2"}, {"channel", "1"}}));
    auto subscribed = [&] { return router->get_channel(1) && router->get_channel(1)->get_subscriber_count() == 1; };
    for (int i = 0; i < 200 && !subscribed(); ++i) loop->wait(5);
    ASSERT_TRUE(subscribed());
    std::weak_ptr<kelvra::ClientConnection> connection;
    for (int fd = 0; fd < 1024 && connection.expired(); ++fd) connection = router->find(fd);
    ASSERT_FALSE(connection.expired());
    weak_connection = connection;
    weak_loop = loop;
    weak_router = router;
    router->shutdown();
  }
  EXPECT_TRUE(weak_router.expired()) << "router kept alive by its loop";
  EXPECT_TRUE(weak_loop.expired()) << "loop kept alive by its router";
  EXPECT_TRUE(weak_connection.expired()) << "subscribed connection kept alive";
  close(client);
}

}  // namespace
}  // namespace kelvra_test
