#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "halvoran/app/program.hpp"
#include "halvoran/credentials.hpp"

int main(int argc, char** argv) {
    halvoran::app::ProgramEnvironment env{std::cout, std::cerr, halvoran::default_credential_store(),
                                          &halvoran::app::open_posix_console};
    const int code = halvoran::app::run_program(argc, argv, env);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Detached threads (a connect still running, stream readers) may outlive
    // main; ending here skips the static destructors they could still touch.
    std::_Exit(code);
}
