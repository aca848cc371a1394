// The floor under trelmo's sampling cycle: the wireless-library calls that
// one cycle makes for N Wi-Fi ports, and the same wait between cycles, with
// nothing of trelmo around them. bench/daemon-run sets its CPU time beside
// trelmo's.
//
//   trelmo_floor INTERFACES INTERVAL_MS CYCLES
//
// Ports are named wl0, wl1, ... like the ports of daemon-run's state file.
// One cycle before the measured ones reads the state file, as trelmo has read
// it long before its measured cycles. Prints one line:
//   cycles=C cpu_ns=T user_us=U sys_us=S peak_kib=M failed=F
#include <poll.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/c_ptr.h"
#include "platform/quenstal.h"

namespace {

struct cpu_reading {
    uint64_t cpu_ns;
    uint64_t user_us;
    uint64_t sys_us;
};

uint64_t to_us(const timeval &tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

cpu_reading read_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec),
            to_us(usage.ru_utime), to_us(usage.ru_stime)};
}

// The peak resident set of this process, KiB, or 0 when unknown.
long peak_kib() {
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    }
    std::fclose(status);
    return kib;
}

// A positive decimal number, or 0.
long read_count(const char *text) {
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? value : 0;
}

// The calls of one sampling cycle: one station list of one entry per port,
// read into a record the caller zeroes as trelmo's reader does.
uint64_t run_cycle(const std::vector<std::string> &names, sta_info_list *list) {
    uint64_t failed = 0;
    for (const std::string &name : names) {
        std::memset(list, 0, STA_INFO_LIST_SIZE(1));
        list->count = 1;
        if (wireless_get_bss_sta_info_all(name.c_str(), list) < 0 || list->count != 1)
            failed++;
    }
    return failed;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: trelmo_floor INTERFACES INTERVAL_MS CYCLES\n");
        return 2;
    }
    long interfaces = read_count(argv[1]);
    long interval = read_count(argv[2]);
    long cycles = read_count(argv[3]);
    if (!interfaces || !interval || !cycles) {
        std::fprintf(stderr, "trelmo_floor: each argument is a positive number\n");
        return 2;
    }

    std::vector<std::string> names;
    for (long i = 0; i < interfaces; i++)
        names.push_back("wl" + std::to_string(i));
    c_ptr<sta_info_list> list(static_cast<sta_info_list *>(std::calloc(1, STA_INFO_LIST_SIZE(1))));
    if (!list) {
        std::fprintf(stderr, "trelmo_floor: can not allocate memory\n");
        return 1;
    }

    run_cycle(names, list.get());
    cpu_reading start = read_cpu();
    uint64_t failed = 0;
    for (long c = 0; c < cycles; c++) {
        poll(nullptr, 0, static_cast<int>(interval));
        failed += run_cycle(names, list.get());
    }
    cpu_reading end = read_cpu();

    std::printf("cycles=%ld cpu_ns=%llu user_us=%llu sys_us=%llu peak_kib=%ld failed=%llu\n",
                cycles, static_cast<unsigned long long>(end.cpu_ns - start.cpu_ns),
                static_cast<unsigned long long>(end.user_us - start.user_us),
                static_cast<unsigned long long>(end.sys_us - start.sys_us), peak_kib(),
                static_cast<unsigned long long>(failed));
    return failed ? 1 : 0;
}
