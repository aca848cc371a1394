// Prints the PHY-to-UDP tables that the rate readers use, as one JSON object
// {"11n": [[PHY, UDP], ...], "11ac": [...], "11ax": [...]}, so that the mesh
// lab computes throughput from the same rows as trelmo instead of a copy.
#include "readers/udprate.h"

#include <cstdio>

namespace {

template <size_t N>
void print_table(const char *name, const std::array<udprate_entry, N> &table, bool last) {
    std::printf("\"%s\":[", name);
    for (size_t i = 0; i < N; ++i)
        std::printf("%s[%d,%d]", i ? "," : "", static_cast<int>(table[i].phyrate),
                    static_cast<int>(table[i].udprate));
    std::printf("]%s", last ? "" : ",");
}

} // namespace

int main() {
    std::printf("{");
    print_table("11n", udprate_table_11n, false);
    print_table("11ac", udprate_table_11ac, false);
    print_table("11ax", udprate_table_11ax, true);
    std::printf("}\n");
    return 0;
}
