// A small WebDriver client for the desktop tests: WebKitWebDriver on a port of its own,
// one session that launches the program with --automation, and the few commands the
// tests use. Talks plain HTTP JSON through libcurl.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/testing/program_process.h"

namespace zorv::shell::testing {

using Json = nlohmann::json;

// A free TCP port on 127.0.0.1 (bound and let go; the driver takes it a moment later).
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// One HTTP request; {status, body}. Status 0: no connection.
inline std::pair<long, std::string> http(const std::string& method, const std::string& url,
                                         const std::string& body = {}) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return {status, out};
}

// WebKitWebDriver, started with the environment the program should get.
class WebDriver {
 public:
  explicit WebDriver(const std::map<std::string, std::string>& env,
                     const std::filesystem::path& output)
      : port_(free_port()),
        driver_(std::vector<std::string>{"--port=" + std::to_string(port_)}, env, output,
                "/usr/bin/WebKitWebDriver") {
    if (!eventually([&] { return http("GET", base() + "/status").first == 200; })) {
      throw std::runtime_error("WebKitWebDriver does not answer");
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return driver_.pid(); }

 private:
  int port_;
  ProgramProcess driver_;
};

// A session whose browser is the program.
class Session {
 public:
  Session(const WebDriver& driver, const std::string& program) : base_(driver.base()) {
    const Json caps{{"capabilities",
                     {{"alwaysMatch",
                       {{"webkitgtk:browserOptions",
                         {{"binary", program}, {"args", Json::array({"--automation"})}}}}}}}};
    const auto [status, body] = http("POST", base_ + "/session", caps.dump());
    if (status != 200) throw std::runtime_error("no session: " + body);
    id_ = Json::parse(body)["value"]["sessionId"].get<std::string>();
  }
  ~Session() { http("DELETE", url("")); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // POST or GET of a session command; its "value". Throws on a WebDriver error.
  Json command(const std::string& method, const std::string& path,
               const Json& body = Json::object()) {
    const auto [status, text] = http(method, url(path), body.dump());
    Json reply = Json::parse(text, nullptr, false);
    if (status != 200 || reply.is_discarded()) {
      throw std::runtime_error(method + " " + path + ": " + std::to_string(status) + " " + text);
    }
    return reply["value"];
  }
  // Runs `script` with `done` as its callback (execute_async_script) and gives what it
  // passed to done.
  Json run_async(const std::string& script) {
    return command("POST", "/execute/async",
                   {{"script", "const done = arguments[arguments.length - 1];\n" + script},
                    {"args", Json::array()}});
  }
  Json run(const std::string& script) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", Json::array()}});
  }
  // The invoke's outcome: {"ok": reply} or {"err": failure, "type": typeof failure}.
  Json invoke(const std::string& name, const Json& args) {
    return run_async("window.zorv.invoke(" + Json(name).dump() + ", " + args.dump() +
                     ").then((r) => done({ok: r}), (e) => done({err: e, type: typeof e}));");
  }

 private:
  std::string url(const std::string& path) const { return base_ + "/session/" + id_ + path; }
  std::string base_;
  std::string id_;
};

}  // namespace zorv::shell::testing
