// A stand-in for a session's worker on its control socket, for client tests
// that need a worker's answers but not a worker: it serves one connection
// at a time on its own thread, reads the request (and the data frame of a
// send), records both, and answers as the test's script says.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/protocol/protocol.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa::test {

// A listening Unix socket at `path` (its directory made private first, a
// stale socket file replaced); a failure fails the running test.
UniqueFd listen_at(const std::string& path);

class FakeWorker {
 public:
  struct Exchange {
    Request request;
    std::optional<std::string> data;  // the data frame of a send
  };
  struct Answer {
    bool ok = true;
    nlohmann::json result = nullptr;
    std::string error;                // the error text when not ok
    std::optional<std::string> data;  // a data frame after the response
    bool hang_up = false;             // close without any answer
    // Answer only after this long (none when the fake worker ends first):
    // a worker busy with the request, or one that never answers.
    std::chrono::milliseconds delay{0};

    static Answer success(nlohmann::json result, std::optional<std::string> data = std::nullopt) {
      Answer a;
      a.result = std::move(result);
      a.data = std::move(data);
      return a;
    }
    static Answer refusal(std::string error) {
      Answer a;
      a.ok = false;
      a.error = std::move(error);
      return a;
    }
    static Answer silence() {
      Answer a;
      a.hang_up = true;
      return a;
    }
    Answer after(std::chrono::milliseconds wait) && {
      delay = wait;
      return std::move(*this);
    }
  };
  using Script = std::function<Answer(const Exchange&)>;

  // Listens at `socket_path` (its directory is made private first).
  FakeWorker(const std::string& socket_path, Script script);
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // What was asked so far, in order.
  std::vector<Exchange> exchanges() const;

 private:
  void serve();

  UniqueFd listener_;
  UniqueFd stop_read_, stop_write_;
  Script script_;
  mutable std::mutex mu_;
  std::vector<Exchange> seen_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vorsa::test
