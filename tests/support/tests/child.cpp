// A program of the build tree for the process tests: it ends the way its
// arguments say, so that the tests see what Process reports for each.
//   testsupport_child exit N      exits with status N
//   testsupport_child raise SIG   raises SIG with its default action
//   testsupport_child wait-term   says "ready", exits 0 on SIGTERM, 1 after 30 s
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t terminated = 0;

void on_term(int) {
    terminated = 1;
}

int wait_for_term() {
    struct sigaction sa {};
    sa.sa_handler = on_term;
    if (sigaction(SIGTERM, &sa, nullptr) != 0)
        return 2;
    std::puts("ready");
    std::fflush(stdout);
    for (int i = 0; i < 3000 && !terminated; ++i)
        usleep(10000);
    return terminated ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0)
        return std::atoi(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "raise") == 0) {
        signal(std::atoi(argv[2]), SIG_DFL);
        raise(std::atoi(argv[2]));
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "wait-term") == 0)
        return wait_for_term();
    return 2;
}
