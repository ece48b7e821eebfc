// The install check of every program built on the library, without a call of its own: the link
// routes the process entry through here (--wrap=main), so the check runs once, after every static
// initialiser of the program and the library, and before the program's main. A failure has already
// written its one line to standard error; the program then ends with status 1 without starting.
#include "quorvane/version/install_check.hpp"

extern "C" int __real_main(int argc, char** argv, char** envp);

extern "C" int __wrap_main(int argc, char** argv, char** envp) {
  try {
    quorvane::validate_install();
  } catch (const quorvane::InstallError&) {
    return 1;
  }
  return __real_main(argc, argv, envp);
}
