#include "readers/udprate.h"

int32_t udprate_lookup(const udprate_entry *table, size_t rows, int32_t phyrate) {
    // A table of fewer than two rows has no row with a row after it.
    if (!table || rows < 2 || phyrate < table[0].phyrate)
        return 0;
    // The rows rise strictly, so the only candidate is the last row i before
    // the last one with table[i].phyrate <= phyrate: found by halving, in
    // about seven steps instead of a walk over up to 150 rows.
    size_t low = 0;
    size_t high = rows - 1;
    while (high - low > 1) {
        size_t middle = low + (high - low) / 2;
        if (table[middle].phyrate <= phyrate)
            low = middle;
        else
            high = middle;
    }
    if (phyrate == table[low].phyrate || phyrate < table[low + 1].phyrate)
        return table[low].udprate;
    return 0;
}

namespace {

template <size_t N>
int32_t lookup(const std::array<udprate_entry, N> &table, int32_t phyrate) {
    return udprate_lookup(table.data(), table.size(), phyrate);
}

} // namespace

int32_t udprate_11n_11ac(uint32_t phymode, int32_t phyrate) {
    if (phymode <= 6)
        return lookup(udprate_table_11n, phyrate);
    return lookup(udprate_table_11ac, phyrate);
}

int32_t udprate_11n_11ac_11ax(uint32_t phymode, int32_t phyrate) {
    if (phymode <= 6)
        return lookup(udprate_table_11n, phyrate);
    if (phymode == 7)
        return lookup(udprate_table_11ac, phyrate);
    return lookup(udprate_table_11ax, phyrate);
}
