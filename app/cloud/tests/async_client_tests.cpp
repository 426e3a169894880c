// The libcurl clients on loopback without the service: the multi client's thread, both
// clients' sentences for failures before a status line, aborting a read that hangs (the multi
// client) or cancelling a request whose peer is silent (the blocking one), and stopping the
// multi client under a running read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "cloud/async_client.hpp"
#include "cloud/http.hpp"
#include "sim_device.hpp"

namespace cloud {
namespace {

constexpr Millis kGenerous{15'000};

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
  ~SilentPort() {
    for (const int connection : accepted_) ::close(connection);
    ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits for a client to connect; the connection stays open and silent.
  void accept_one() {
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection >= 0) accepted_.push_back(connection);
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port nobody listens on.
std::string refused_url() {
  std::string url;
  {
    SilentPort closed_again;
    url = closed_again.url();
  }
  return url;
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.total_timeout = Millis(20'000);
  return request;
}

std::shared_ptr<AsyncClient> client() {
  ClientSettings settings;
  settings.connect_timeout = Millis(5'000);
  settings.total_timeout = Millis(0);
  auto made = make_async_client(settings);
  if (!made) throw std::runtime_error(made.message());
  return *made;
}

TEST(AsyncClient, RunsOnOneThreadNamedCloudAsyncUntilDestroyed) {
  const std::size_t before = threads_named("cloud-async");
  auto made = client();
  EXPECT_EQ(threads_named("cloud-async"), before + 1);
  made.reset();
  // A joined thread can stay listed in /proc for a moment after it has ended.
  EXPECT_TRUE(testing::eventually([&] { return threads_named("cloud-async") == before; }, kGenerous))
      << threads_named("cloud-async") << " threads named cloud-async, " << before << " before";
}

// The clients' own sentences, never the library's English.
TEST(CurlClients, AFailureBeforeAStatusLineIsTheClientsSentence) {
  SilentPort silent;
  auto async = client();
  auto blocking = make_https_transport(ClientSettings{});
  ASSERT_TRUE(blocking);
  const struct {
    const char* name;
    std::string url;
    Millis limit;
    std::string_view sentence;
  } cases[] = {
      {"connection refused", refused_url(), Millis(20'000), kServiceUnreachable},
      {"plain HTTP is not spoken", "http://127.0.0.1:9/", Millis(20'000), kServiceUnreachable},
      {"a silent peer past the time limit", silent.url(), Millis(300), kRequestTimedOut},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(c.url);
    request.total_timeout = c.limit;
    auto sent = (*blocking)->send(request);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.message(), c.sentence) << c.name << ", blocking";

    auto read = async->start(request);
    ASSERT_TRUE(read) << c.name;
    auto outcome = (*read)->poll(kGenerous);
    ASSERT_TRUE(outcome) << c.name;
    ASSERT_FALSE(*outcome) << c.name;
    EXPECT_EQ(outcome->message(), c.sentence) << c.name << ", asynchronous";
    // One-shot: nothing more comes.
    EXPECT_FALSE((*read)->poll(Millis(0))) << c.name;
    EXPECT_TRUE((*read)->closed()) << c.name;
  }
}

// The request's limit is a minute: only the cancel check can end it this soon.
TEST(HttpsTransport, ACancelledRequestEndsWhileItsPeerIsSilent) {
  SilentPort silent;
  ClientSettings settings;
  settings.connect_timeout = Millis(60'000);
  settings.total_timeout = Millis(60'000);
  auto blocking = make_https_transport(settings);
  ASSERT_TRUE(blocking);
  std::atomic<bool> cancel{false};
  HttpRequest request = get(silent.url());
  request.total_timeout.reset();
  request.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    silent.accept_one();  // the request is under way
    cancel.store(true);
  });
  auto sent = (*blocking)->send(request);
  canceller.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.message(), kRequestCancelled);
}

TEST(AsyncClient, AnAbortedReadIsClosedAndTheClientGoesOn) {
  SilentPort silent;
  auto async = client();
  auto hanging = async->start(get(silent.url()));
  ASSERT_TRUE(hanging);
  EXPECT_FALSE((*hanging)->poll(Millis(100)));
  EXPECT_FALSE((*hanging)->closed());
  (*hanging)->abort();
  EXPECT_TRUE((*hanging)->closed());
  EXPECT_FALSE((*hanging)->poll(Millis(0)));

  auto next = async->start(get(refused_url()));
  ASSERT_TRUE(next);
  auto outcome = (*next)->poll(kGenerous);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message(), kServiceUnreachable);
}

TEST(AsyncClient, StoppingTheClientClosesTheReadsStillRunning) {
  SilentPort silent;
  const std::size_t before = threads_named("cloud-async");
  auto async = client();
  auto first = async->start(get(silent.url()));
  auto second = async->start(get(silent.url()));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  async.reset();
  // A joined thread can stay listed in /proc for a moment after it has ended.
  EXPECT_TRUE(testing::eventually([&] { return threads_named("cloud-async") == before; }, kGenerous))
      << threads_named("cloud-async") << " threads named cloud-async, " << before << " before";
  for (const auto& read : {*first, *second}) {
    EXPECT_TRUE(read->closed());
    EXPECT_FALSE(read->poll(Millis(0)));
    read->abort();  // harmless after the client is gone
  }
}

}  // namespace
}  // namespace cloud
