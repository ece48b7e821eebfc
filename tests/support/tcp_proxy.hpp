// A loopback TCP proxy in front of a server, for faults of the path between a client and it.
#pragma once

#include <atomic>
#include <thread>

namespace quorvane::testing {

class TcpProxy {
 public:
  // What the proxy does with the connections it carries and the ones that arrive.
  enum class Mode {
    forward,  // both ways, as given
    cut,      // every connection dropped, each new one closed at once, as a lost route ends them
    stall,    // nothing forwarded and nothing closed, new ones held unanswered: a stopped server or a
              // dead link that sends no reset
  };

  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void set(Mode mode) { mode_ = mode; }

 private:
  void run();
  int connect_upstream() const;

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::forward};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvane::testing
