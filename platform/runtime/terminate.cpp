// The terminate handler of the static programs. The C++ library's own
// handler names the exception's type through its demangler, about 45 KiB
// of code in every static program; this one says what it knows without
// it. Linked into tessaly and tessaly-sfx directly (not from an archive),
// so that the library's handler is never pulled in.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool entered = false;
  if (!entered) {
    entered = true;
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "terminate called after an exception: %s\n", e.what());
      } catch (...) {
        std::fputs("terminate called after an exception\n", stderr);
      }
    } else {
      std::fputs("terminate called without an active exception\n", stderr);
    }
  }
  std::abort();
}

}  // namespace __gnu_cxx
