#include <cstdio>

int main() {
    std::fputs("halvoran-tui: the terminal program is not built yet\n", stderr);
    return 1;
}
