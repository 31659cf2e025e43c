// The test server where it does more than answer: upload sessions whose parts arrive at
// once, and its count of connections and requests that benchmarks print.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness/test_server.h"

namespace zorv::testing {
namespace {

constexpr uint64_t kPartSize = 1000;

class TestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.add_user("alice", "pw");
    token_ = server_.issue_token("alice");
    server_.configure({{"partSize", kPartSize}});
    server_.mkdir("/D");
  }

  // One request on a connection of its own; the status and body, or 0.
  std::pair<int, std::string> send(const std::string& method, const std::string& path,
                                   const std::string& body = {},
                                   const std::string& type = "application/octet-stream") {
    httplib::Client cli("127.0.0.1", server_.port());
    cli.set_read_timeout(30);
    httplib::Headers h = {{"Authorization", "Bearer " + token_}};
    const std::string p = path + "?space=sync";
    httplib::Result r = method == "GET"    ? cli.Get(p.c_str(), h)
                        : method == "POST" ? cli.Post(p.c_str(), h, body, type.c_str())
                        : method == "PUT"  ? cli.Put(p.c_str(), h, body, type.c_str())
                                           : cli.Delete(p.c_str(), h);
    return r ? std::pair(r->status, r->body) : std::pair(0, std::string());
  }

  TestServer server_;
  std::string token_;
};

std::string content_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

TEST_F(TestServerTest, SessionPartsSentAtOnceAssembleInOrder) {
  const std::string big = content_of(10 * kPartSize + 500, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::string declared_sha;
    int status;
  } cases[] = {
      {"a", big, sha256_hex(big), 200},
      // The store has this content already: it is only hashed.
      {"b", big, sha256_hex(big), 200},
      {"c", big, sha256_hex(big + "x"), 422},
      {"e", "", sha256_hex(""), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json req = {{"parentPath", "/D"}, {"name", c.name},       {"size", c.content.size()},
                          {"mtime", 1000},      {"onConflict", "fail"}, {"sha256", c.declared_sha}};
    auto [status, body] = send("POST", "/api/v1/uploads", req.dump(), "application/json");
    ASSERT_EQ(status, 200) << body;
    const nlohmann::json made = nlohmann::json::parse(body)["upload"];
    const std::string base = "/api/v1/uploads/" + made["id"].get<std::string>();
    const uint64_t count = made["partCount"];
    auto part = [&](uint64_t i) { return c.content.substr(i * kPartSize, kPartSize); };
    // A first try of part 0 with wrong bytes, replaced by the right ones below.
    std::string wrong = part(0);
    for (char& ch : wrong) ch = static_cast<char>(~ch);
    ASSERT_EQ(send("PUT", base + "/parts/0", wrong).first, 200);

    // Every part at once, the last first, part 0 twice.
    std::vector<int> statuses(count + 1);
    std::vector<std::thread> senders;
    for (uint64_t k = 0; k <= count; ++k) {
      const uint64_t i = k == count ? 0 : count - 1 - k;
      senders.emplace_back([&, i, k] {
        statuses[k] = send("PUT", base + "/parts/" + std::to_string(i), part(i)).first;
      });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(statuses, std::vector<int>(count + 1, 200));

    EXPECT_EQ(send("POST", base + "/complete").first, c.status);
    auto [kept, session] = send("GET", base);
    if (c.status == 200) {
      EXPECT_EQ(server_.content(std::string("/D/") + c.name), c.content);
      EXPECT_EQ(kept, 404);
    } else {
      // A refused completion keeps the session with every part.
      ASSERT_EQ(kept, 200);
      EXPECT_EQ(nlohmann::json::parse(session)["upload"]["receivedParts"].size(), count);
      EXPECT_TRUE(server_.stat(std::string("/D/") + c.name).is_null());
      EXPECT_EQ(send("DELETE", base).first, 200);
      EXPECT_EQ(send("POST", base + "/complete").first, 404);
    }
  }
}

// A connection that asks for a content and reads none of the answer: the server's
// writing stalls once the socket buffers are full, so the request stays in progress.
int stalled_download(uint16_t port, const std::string& id, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("no connection");
  }
  const std::string req = "GET /api/v1/files/content?space=sync&id=" + id +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    throw std::runtime_error("request not sent");
  }
  return fd;
}

TEST_F(TestServerTest, ConnectionsAndRequestsInProgressAreCounted) {
  // Far more than loopback's socket buffers hold.
  const std::string id = server_.put_file("/D/big", std::string(32 << 20, 'b'))["id"];
  // Asks on a connection of its own that stays open throughout.
  httplib::Client ask("127.0.0.1", server_.port());
  ask.set_keep_alive(true);
  auto count = [&](const char* method = "GET") {
    httplib::Result r = std::string(method) == "GET" ? ask.Get("/_test/connections")
                                                     : ask.Delete("/_test/connections");
    if (!r || r->status != 200) throw std::runtime_error("no connection count");
    return nlohmann::json::parse(r->body);
  };
  auto wait_for = [&](const char* key, uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count()[key] != n) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(std::string("never ") + key + " " + std::to_string(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // The set-up calls' connections end; then the count starts again from this one.
  wait_for("open", 1);
  count("DELETE");

  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", server_.port()));
    clients.back()->set_keep_alive(true);
    ASSERT_TRUE(clients.back()->Get("/_test/tree"));
  }
  EXPECT_EQ(count(),
            (nlohmann::json{
                {"open", 6}, {"most", 6}, {"accepted", 5}, {"requests", 0}, {"mostRequests", 0}}));
  for (int i = 0; i < 3; ++i) clients[i]->stop();
  wait_for("open", 3);
  EXPECT_EQ(count()["most"], 6);

  // Requests of the interface count from their start to their answer's end.
  std::vector<int> stalled = {stalled_download(server_.port(), id, token_),
                              stalled_download(server_.port(), id, token_)};
  wait_for("requests", 2);
  for (int fd : stalled) ::close(fd);
  wait_for("requests", 0);
  wait_for("open", 3);
  EXPECT_EQ(count()["mostRequests"], 2);
  EXPECT_EQ(count()["most"], 6);

  count("DELETE");
  EXPECT_EQ(count(),
            (nlohmann::json{
                {"open", 3}, {"most", 3}, {"accepted", 0}, {"requests", 0}, {"mostRequests", 0}}));
}

}  // namespace
}  // namespace zorv::testing
