#include "readers/udprate.h"

int32_t udprate_lookup(const udprate_entry *table, size_t rows, int32_t phyrate) {
    if (!table)
        return 0;
    // Written as i + 1 < rows so that a table of fewer than two rows finds nothing.
    for (size_t i = 0; i + 1 < rows; ++i) {
        if (phyrate == table[i].phyrate ||
            (phyrate > table[i].phyrate && phyrate < table[i + 1].phyrate))
            return table[i].udprate;
    }
    return 0;
}
