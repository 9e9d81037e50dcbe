#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <malloc.h>

#include "halvoran/app/program.hpp"
#include "halvoran/credentials.hpp"

#ifdef HALVORAN_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    // A reader that went away (a closed pipe on standard output or error, a
    // peer gone from a socket) is a failed write where it happens; it must
    // never end the program, whichever library writes.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef M_MMAP_THRESHOLD
    // A large account's order lists and frames run to megabytes and are
    // replaced with every update; mapped on their own, they go back to the
    // system when freed instead of fragmenting the heap that keeps growing.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    halvoran::app::ProgramEnvironment env{std::cout, std::cerr, halvoran::default_credential_store(),
                                          &halvoran::app::open_posix_console};
    const int code = halvoran::app::run_program(argc, argv, env);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#ifdef HALVORAN_LEAK_CHECK_AT_EXIT
    // _Exit skips LeakSanitizer's check at exit, so the sanitizer build runs
    // it here; a leak ends the program with the sanitizer's exit code.
    __lsan_do_leak_check();
#endif
    // Detached threads (a connect still running, stream readers) may outlive
    // main; ending here skips the static destructors they could still touch.
    std::_Exit(code);
}
