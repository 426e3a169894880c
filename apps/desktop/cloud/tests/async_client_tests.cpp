// The libcurl multi client on loopback without the service: its thread, failures before a
// status line, aborting a read that hangs, and stopping the client under a running read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloud/async_client.hpp"
#include "sim_device.hpp"

namespace cloud {
namespace {

// An upper bound for waits that normally end much sooner; its full length is spent only when a
// test fails.
constexpr Millis kGenerous{15'000};

// Linux lists each thread of the process under /proc/self/task, with its name in the comm file. A
// thread that ends during the walk leaves an empty line, which matches no name asked for here.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
  return n;
}

// A loopback port that accepts connections and never says a word: a TLS handshake there hangs.
class SilentPort {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. Nothing calls accept: the kernel completes TCP connections for a listening socket by
  // itself, and the client then waits for a TLS answer.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback port nobody listens on.
std::string refused_url() {
  std::string url;
  {
    // Binding finds a free port, and the end of the block closes it again, so the URL names a port
    // that was just given up.
    SilentPort closed_again;
    url = closed_again.url();
  }
  return url;
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  // Longer than kGenerous, so a poll that waits that long gives up before the request's own
  // time-out could supply an outcome.
  request.total_timeout = Millis(20'000);
  return request;
}

std::shared_ptr<AsyncClient> client() {
  ClientSettings settings;
  settings.connect_timeout = Millis(5'000);
  settings.total_timeout = Millis(0);
  auto made = make_async_client(settings);
  // Throws because the ASSERT macros work only in functions that return void; the test then fails
  // with the client's message.
  if (!made) throw std::runtime_error(made.message());
  return *made;
}

TEST(AsyncClient, RunsOnOneThreadNamedCloudAsyncUntilDestroyed) {
  // Comparing with the count from before keeps other threads of the same name from upsetting the
  // test.
  const std::size_t before = threads_named("cloud-async");
  auto made = client();
  EXPECT_EQ(threads_named("cloud-async"), before + 1);
  made.reset();
  // A joined thread can stay listed in /proc for a moment after it has ended.
  EXPECT_TRUE(testing::eventually([&] { return threads_named("cloud-async") == before; }, kGenerous))
      << threads_named("cloud-async") << " threads named cloud-async, " << before << " before";
}

TEST(AsyncClient, AFailureBeforeAStatusLineIsTheClientsErrorText) {
  auto async = client();
  const struct {
    const char* name;
    std::string url;
    CURLcode code;
  } cases[] = {
      {"connection refused", refused_url(), CURLE_COULDNT_CONNECT},
      {"plain HTTP is not spoken", "http://127.0.0.1:9/", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& c : cases) {
    auto read = async->start(get(c.url));
    ASSERT_TRUE(read) << c.name;
    // Two layers to check: the optional says whether an outcome came in time, and the Result
    // inside it says whether that outcome is a reply or an error.
    auto outcome = (*read)->poll(kGenerous);
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_FALSE(*outcome) << c.name;
    EXPECT_EQ(outcome->message(), curl_easy_strerror(c.code)) << c.name;
    // One-shot: nothing more comes.
    EXPECT_FALSE((*read)->poll(Millis(0))) << c.name;
    EXPECT_TRUE((*read)->closed()) << c.name;
  }
}

TEST(AsyncClient, AnAbortedReadIsClosedAndTheClientGoesOn) {
  SilentPort silent;
  auto async = client();
  auto hanging = async->start(get(silent.url()));
  ASSERT_TRUE(hanging);
  // No outcome after 100 ms and not closed either: the handshake is still hanging, so the abort
  // below meets a running transfer.
  EXPECT_FALSE((*hanging)->poll(Millis(100)));
  EXPECT_FALSE((*hanging)->closed());
  (*hanging)->abort();
  EXPECT_TRUE((*hanging)->closed());
  EXPECT_FALSE((*hanging)->poll(Millis(0)));

  // A second request on the same client shows that the abort ended only its own transfer and left
  // the client's thread working.
  auto next = async->start(get(refused_url()));
  ASSERT_TRUE(next);
  auto outcome = (*next)->poll(kGenerous);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(AsyncClient, StoppingTheClientClosesTheReadsStillRunning) {
  SilentPort silent;
  const std::size_t before = threads_named("cloud-async");
  auto async = client();
  auto first = async->start(get(silent.url()));
  auto second = async->start(get(silent.url()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The test holds the only pointer to the client, so this stops it while both handshakes hang.
  // The reads have owners of their own and can still be asked afterwards.
  async.reset();
  EXPECT_EQ(threads_named("cloud-async"), before);
  for (const auto& read : {*first, *second}) {
    EXPECT_TRUE(read->closed());
    EXPECT_FALSE(read->poll(Millis(0)));
    read->abort();  // harmless after the client is gone
  }
}

}  // namespace
}  // namespace cloud
