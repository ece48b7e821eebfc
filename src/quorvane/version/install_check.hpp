// The start-up check of the shared library: the components it is built on must be usable in this
// process, or no component of the platform starts.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane {

// The start failed: what() is "quorvane-shared v{version}: missing dependencies: {names}".
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks every component, in order, the first time it is called in a process; later calls repeat the
// first outcome without checking again. When a component is missing it logs the message at ERROR on
// `shared.install_check`, reports it to Sentry when the environment's SENTRY_DSN is set, and throws
// InstallError.
void validate_install();

namespace install_check {

// The short names of the components that are not usable, in check order. While the process has one
// thread the probes run in a forked copy of it, so that what they load stays out of this process.
std::vector<std::string> missing_components();

// The body of validate_install, run on every call (for tests).
void run();

// Components named here report missing whatever their probe says; an empty list restores the probes.
void set_missing_for_tests(std::vector<std::string> names);

}  // namespace install_check
}  // namespace quorvane
