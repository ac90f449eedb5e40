// kelvra-channels: lists the channels of a running daemon with their
// subscriber counts. Asks with the listing command, which daemons before it
// answer "Message unhandled".
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "kelvra/client.h"
#include "kelvra/router.h"

namespace {

// Upper bound on how long main waits for the listing reply after sending it; the wait loop below
// checks it between polls.
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(5);

void usage(FILE* stream) {
  fputs(
      "Usage: kelvra-channels [ADDRESS]\n"
      "List the channels of a running kelvra daemon: id, subscribers, type, name.\n"
      "\n"
      "  ADDRESS     Unix socket path, or HOST:PORT for TCP; default\n"
      "              $KELVRA_SOCKET, else /tmp/kelvra.sock\n"
      "  -h, --help  show this help\n",
      stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    }
    // A lone "-" passes this test and is taken as the address, while any other dash-led word or a
    // second positional word is a usage error with exit status 2.
    if ((argv[i][0] == '-' && argv[i][1] != '\0') || !address.empty()) {
      usage(stderr);
      return 2;
    }
    address = argv[i];
  }
  try {
    auto loop = std::make_shared<kelvra::IOLoop>();
    auto client = kelvra::connect(address, "", loop);
    std::shared_ptr<kelvra::Dictionary> reply;
    client->send_command(kelvra::generate_command(kelvra::LIST_CHANNELS),
                         [&reply](std::shared_ptr<kelvra::Dictionary>, std::shared_ptr<kelvra::Dictionary> answer) {
                           reply = std::move(answer);
                           return true;
                         });
    auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;
    while (!reply && client->is_connected() && std::chrono::steady_clock::now() < deadline) loop->wait(100);
    if (!reply) {
      fprintf(stderr, "kelvra-channels: no answer from the daemon\n");
      return 1;
    }
    // A daemon that cannot serve the command still answers, but with an "error" entry; that text
    // is shown and the tool exits 1 without printing any table.
    if (reply->contains("error")) {
      fprintf(stderr, "kelvra-channels: the daemon cannot list channels: %s\n",
              reply->get<std::string>("error", "").c_str());
      return 1;
    }
    // The header widths match the row format below so the columns line up.
    printf("%5s %11s  %-12s %s\n", "ID", "SUBSCRIBERS", "TYPE", "NAME");
    for (const auto& channel : kelvra::read_channel_list(*reply))
      printf("%5d %11d  %-12s %s\n", channel.identifier, channel.subscribers, channel.type.c_str(),
             channel.name.c_str());
  } catch (const std::exception& failure) {
    fprintf(stderr, "kelvra-channels: %s\n", failure.what());
    return 1;
  }
  return 0;
}
