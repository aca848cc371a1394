// Prints what the mesh lab takes from trelmo itself rather than a copy, as
// one JSON object:
//   {"11n": [[PHY, UDP], ...], "11ac": [...], "11ax": [...],
//    "costs": [[UDP, COST], ...], "bus": {"trelmo": NAME, ...}}
// the PHY-to-UDP tables of the rate readers, the cost of a UDP rate as steps
// (each row's cost holds from its rate up to the next row's), and the bus
// names the lab sends to and listens on.
#include "interface/interface.h"
#include "platform/bus_contract.h"
#include "readers/udprate.h"

#include <cstdint>
#include <cstdio>

namespace {

// Past this UDP rate (Mbit/s) no reader reports one, and the cost is flat
// long before it.
constexpr int32_t COST_RATE_END = 65536;

template <size_t N>
void print_table(const char *name, const std::array<udprate_entry, N> &table) {
    std::printf("\"%s\":[", name);
    for (size_t i = 0; i < N; ++i)
        std::printf("%s[%d,%d]", i ? "," : "", static_cast<int>(table[i].phyrate),
                    static_cast<int>(table[i].udprate));
    std::printf("],");
}

void print_costs() {
    std::printf("\"costs\":[");
    int32_t last = -1;
    for (int32_t rate = -1; rate < COST_RATE_END; ++rate) {
        int32_t cost = metric_cost(rate);
        if (rate > -1 && cost == last)
            continue;
        std::printf("%s[%d,%d]", rate > -1 ? "," : "", static_cast<int>(rate),
                    static_cast<int>(cost));
        last = cost;
    }
    std::printf("],");
}

} // namespace

int main() {
    std::printf("{");
    print_table("11n", udprate_table_11n);
    print_table("11ac", udprate_table_11ac);
    print_table("11ax", udprate_table_11ax);
    print_costs();
    std::printf("\"bus\":{\"trelmo\":\"%s\",\"wireless_event\":\"%s\",\"metric_update\":\"%s\"}",
                bus_contract::TRELMO, bus_contract::WIRELESS_EVENT, bus_contract::METRIC_UPDATE);
    std::printf("}\n");
    return 0;
}
