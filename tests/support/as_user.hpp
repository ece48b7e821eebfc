// Running a piece of a test as another user, and handing a tree to that user, as an install is handed
// to its service user. Without root both run as the test's own user.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as `uid` (the test's own user when that is 0 or the test is not root)
// and returns what it returned; an exception's text follows "threw: ".
inline std::string as_user(uid_t uid, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (uid != 0 && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      out = "threw: cannot become the user";
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("threw: ") + e.what();
      }
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Hands a tree to `uid`, as an install is handed to its service user.
inline void hand_over(const std::filesystem::path& root, uid_t uid) {
  if (::geteuid() != 0) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (::lchown(entry.path().c_str(), uid, uid) != 0) throw std::runtime_error("cannot chown " + entry.path().string());
  if (::chown(root.c_str(), uid, uid) != 0) throw std::runtime_error("cannot chown " + root.string());
}

}  // namespace quorvane::testing
