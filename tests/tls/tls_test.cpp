// The client against nginx, which terminates TLS (with a certificate of a CA made here
// and trusted explicitly) and speaks HTTP/2, in front of the test server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "api/account.h"
#include "api/client.h"
#include "api/files.h"
#include "harness/async.h"
#include "harness/test_server.h"
#include "wait_until.h"

// Each test starts its own nginx on a free loopback port, with a CA and server certificate made by
// openssl in the temporary folder, and sends client calls through it to the test server. SetUp
// must finish first, since it fills in the port and token that client() reads. The tests then
// check the negotiated HTTP version and certificate checking, the sharing of one connection, and
// the resuming of a cut download, judging the last by the requests that arrived behind nginx.
extern char** environ;

namespace zorv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The command goes through the shell, so paths must not need quoting. Output is appended, which
// keeps the messages of successive commands in one log.
void run_quietly(const std::string& command, const fs::path& log) {
  std::string line = command + " >>" + log.string() + " 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The address is zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname then
// reads the choice back.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A file that can't be opened gives an empty string, so this can be used in failure messages
// before nginx has written its log.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path d = dir_.path();
    fs::path log = d / "openssl.log";
    // A CA of the test's own, and a certificate for 127.0.0.1 signed by it.
    run_quietly(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=Zorv-Test-CA -keyout " +
            (d / "ca.key").string() + " -out " + (d / "ca.crt").string(),
        log);
    // This makes only a key and a signing request; the CA signs it below, after the extensions
    // file exists.
    run_quietly(
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=127.0.0.1 -keyout " +
            (d / "server.key").string() + " -out " + (d / "server.csr").string(),
        log);
    std::ofstream(d / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                    "basicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n";
    run_quietly("openssl x509 -req -days 2 -in " + (d / "server.csr").string() + " -CA " +
                    (d / "ca.crt").string() + " -CAkey " + (d / "ca.key").string() +
                    " -CAcreateserial -extfile " + (d / "ext.cnf").string() + " -out " +
                    (d / "server.crt").string(),
                log);

    port_ = free_port();
    std::string p = d.string();
    // Without a daemon or a master process, nginx stays in the spawned process, so its pid is the
    // one to poll and stop. The temporary paths keep its files inside the test's folder. With
    // buffering off, response bytes are passed on as they arrive, which lets a download cut behind
    // the proxy leave a partial file at the client.
    std::ofstream(d / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << p << "/nginx.pid;\n"
        << "error_log " << p << "/error.log warn;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << p << "/body;\n  proxy_temp_path " << p << "/proxy;\n"
        << "  fastcgi_temp_path " << p << "/fcgi;\n  uwsgi_temp_path " << p << "/uwsgi;\n"
        << "  scgi_temp_path " << p << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n"
        << "    ssl_certificate " << p << "/server.crt;\n"
        << "    ssl_certificate_key " << p << "/server.key;\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    location / {\n      proxy_pass " << server_.url() << ";\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        << "      proxy_buffering off;\n      proxy_request_buffering off;\n"
        << "      client_max_body_size 0;\n    }\n  }\n}\n";
    std::string exe = "/usr/sbin/nginx";
    std::string conf = (d / "nginx.conf").string();
    char* argv[] = {exe.data(),  const_cast<char*>("-p"),
                    p.data(),    const_cast<char*>("-c"),
                    conf.data(), nullptr};
    ASSERT_EQ(posix_spawn(&nginx_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // waitpid with WNOHANG returns 0 while nginx runs, so a bad configuration ends the wait at
    // once instead of using up the whole time limit.
    bool ended = false;
    zorv::testing::wait_until([&] {
      ended = waitpid(nginx_, nullptr, WNOHANG) != 0;
      return ended || accepts(port_);
    });
    ASSERT_FALSE(ended) << read_all(d / "error.log");
    ASSERT_TRUE(accepts(port_)) << read_all(d / "error.log");

    server_.add_user("alice", "pw");
    token_ = server_.issue_token("alice");
  }

  void TearDown() override {
    // The pid is still -1 if SetUp failed before the spawn, and kill with -1 would signal every
    // process this user may signal.
    if (nginx_ > 0) {
      kill(nginx_, SIGTERM);
      waitpid(nginx_, nullptr, 0);
    }
  }

  api::ApiClient client(bool trust_test_ca = true) {
    api::ApiClientOptions o;
    if (trust_test_ca) o.ca_file = dir_.path() / "ca.crt";
    o.proxies = http::ProxySettings{};
    Result<api::ApiClient> c =
        api::new_api_client("https://127.0.0.1:" + std::to_string(port_) + "/", token_, o);
    // A function that returns a value can't use ASSERT, so a failure is thrown and fails the test.
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }

  testing::TempDir dir_;
  testing::TestServer server_;
  pid_t nginx_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST_F(TlsTest, NegotiatesHttp2AndTrustsOnlyWhatItIsTold) {
  api::ApiClient api = client();
  auto version = testing::run_async([&]() -> asio::awaitable<Result<int>> {
    Result<http::Stream> s = co_await api.http().open(api.build_request("GET", "/api/v1/me"));
    if (!s) co_return tl::unexpected(s.error());
    EXPECT_EQ(s->status(), 200);
    (void)co_await s->read_all();
    co_return s->head().http_version;
  });
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, 20);
  Result<api::UserInfo> me = testing::run_async([&] { return api::get_me(api); });
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->username, "alice");

  // Without the test's CA the certificate is refused: verification is on.
  api::ApiClient untrusting = client(false);
  Result<api::UserInfo> refused = testing::run_async([&] { return api::get_me(untrusting); });
  ASSERT_FALSE(refused);
  // The refusal comes as a network error while connecting, not as an HTTP status.
  EXPECT_EQ(api::api_error(refused.error())->network, http::ErrorKind::Connect)
      << refused.error().text();
}

TEST_F(TlsTest, ConcurrentRequestsShareOneConnection) {
  api::ApiClient api = client();
  api::ApiClient copy = api;
  auto opened = testing::run_async([&]() -> asio::awaitable<std::vector<long>> {
    auto open = [](const api::ApiClient& c) {
      // Deferred operations don't start here: the parallel group launches all three together.
      return c.http().async_open(c.build_request("GET", "/api/v1/info"), asio::deferred);
    };
    auto [order, e1, r1, e2, r2, e3, r3] =
        co_await asio::experimental::make_parallel_group(open(api), open(copy), open(api))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    std::vector<long> out;
    for (Result<http::Stream>* r : {&r1, &r2, &r3}) {
      if (!*r) throw std::runtime_error((*r).error().text());
      EXPECT_EQ((*r)->head().http_version, 20);
      out.push_back((*r)->head().new_connections);
    }
    co_return out;
  });
  // HTTP/2 multiplexes the three on the connection the first one opened.
  EXPECT_EQ(opened[0] + opened[1] + opened[2], 1);
}

TEST_F(TlsTest, DownloadResumesThroughTheProxy) {
  std::string content(700000, '\0');
  // The pattern repeats only every 241 bytes (0, 13, 26, ... 234, 6), so a resume that lost or
  // doubled a few bytes would not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 241);
  nlohmann::json item = server_.put_file("/big.bin", content);
  std::string etag = item["etag"];
  fs::path dest = dir_.path() / "big.part";
  api::ApiClient api = client();
  // Both calls use the same part file and etag, so the second finds what the first left on disk.
  auto download = [&] {
    return testing::run_async([&] {
      return api::download_content(api, item["id"], platform::PathBelow{dir_.path(), "big.part"},
                                   etag, nullptr);
    });
  };
  server_.add_fault({{"path", "/api/v1/files/content"}, {"cutAfter", 250000}});
  Result<std::string> cut = download();
  ASSERT_FALSE(cut);
  size_t partial = fs::file_size(dest);
  // The resume is tested only if the first try left some bytes but not all.
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, content.size());

  Result<std::string> resumed = download();
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(*resumed, etag);
  // Comparing inside EXPECT_TRUE keeps 700000 bytes out of a failure message.
  EXPECT_TRUE(read_all(dest) == content);
  auto sent = server_.requests_to("/api/v1/files/content");
  ASSERT_EQ(sent.size(), 2u);
  // If 250000 bytes had reached the disk, the second request would ask for "bytes=250000-" and the
  // 206 would carry the other 450000.
  EXPECT_EQ(sent[1].header("Range"), "bytes=" + std::to_string(partial) + "-");
  EXPECT_EQ(sent[1].status, 206);
}

}  // namespace
}  // namespace zorv
