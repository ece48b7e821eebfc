/*
 * Listens on a loopback port and relays bytes between the connections it accepts and the target
 * port. One thread does the socket work in a poll loop; the owner steers it through two atomics,
 * the mode and the stop flag, which the loop reads on each turn. A connection is a pair of
 * descriptors, client first, and a failure on one side closes both.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvane::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

// Port 0 asks the kernel for a free port, and getsockname reads back the one it gave. The thread
// starts last, once the listener and port are set.
TcpProxy::TcpProxy(int target_port) : target_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  // The flag comes before the join, or the loop would not end; the listener stays open until the
  // thread has stopped polling it.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

int TcpProxy::connect_upstream() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(target_);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void TcpProxy::run() {
  std::vector<std::pair<int, int>> pairs;  // client, upstream (-1 for one held while stalled)
  auto drop = [](std::pair<int, int>& p) {
    ::close(p.first);
    if (p.second >= 0) ::close(p.second);
    p = {-1, -1};
  };
  while (!stop_) {
    // One copy per turn keeps the steps below agreed on the mode while set() changes it from
    // another thread.
    const Mode mode = mode_;
    if (mode == Mode::cut)
      for (auto& p : pairs) drop(p);
    // Connections held through a stall reach the server once it answers again, as a stopped server's
    // backlog would.
    if (mode == Mode::forward)
      for (auto& p : pairs)
        if (p.first >= 0 && p.second < 0 && (p.second = connect_upstream()) < 0) drop(p);
    std::erase_if(pairs, [](const auto& p) { return p.first < 0; });
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    // Stalled, the proxy reads nothing, so the kernel's buffers fill and nothing reaches either side.
    const short events = mode == Mode::forward ? POLLIN : 0;
    // Pair k takes entries 2k+1 and 2k+2, after the listener; poll skips the -1 of a held pair.
    for (const auto& [a, b] : pairs) {
      fds.push_back({a, events, 0});
      fds.push_back({b, events, 0});
    }
    // The 20 ms limit lets an idle loop notice a new mode or the stop flag.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        if (mode == Mode::stall) {
          pairs.emplace_back(client, -1);
        } else {
          const int upstream = mode == Mode::cut ? -1 : connect_upstream();
          if (upstream >= 0) {
            pairs.emplace_back(client, upstream);
          } else {
            ::close(client);
          }
        }
      }
    }
    // The bound comes from fds, not pairs: a client accepted just above has no poll entry until
    // the next turn.
    for (std::size_t i = 0; i + 1 < fds.size(); i += 2) {
      auto& pair = pairs[i / 2];
      if (mode != Mode::forward) {  // only a side that hung up is noticed
        if ((fds[i + 1].revents | fds[i + 2].revents) & (POLLHUP | POLLERR)) drop(pair);
        continue;
      }
      for (const auto& [from, to, fd] : {std::tuple{pair.first, pair.second, fds[i + 1]},
                                         std::tuple{pair.second, pair.first, fds[i + 2]}}) {
        // The tuples hold copies of the descriptors, so after a drop in the first direction this
        // check keeps the second from using a closed one.
        if (pair.first < 0 || from < 0 || !fd.revents) continue;
        char buffer[16384];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        bool ok = n > 0;
        for (ssize_t sent = 0; ok && sent < n;) {
          const ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
          ok = w > 0;
          sent += ok ? w : 0;
        }
        if (!ok) drop(pair);
      }
    }
  }
  for (auto& p : pairs)
    if (p.first >= 0) drop(p);
}

}  // namespace quorvane::testing
