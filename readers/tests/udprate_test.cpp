/*
 * Checks the three PHY-rate tables and udprate_lookup against sources that don't depend on them.
 * Transcribed text is parsed into rows and compared with the header's arrays, the lookup is probed
 * at hand-picked rates, and a plain linear scan is run beside it for every row count. One rule
 * underlies all of it: a row covers the rates from its own phyrate up to, but not including, the
 * next row's, and the last row counted is only an upper bound. A rate that no row covers gives 0.
 * The tests share only constant data, so they can run in any order.
 */
#include "readers/udprate.h"

#include <array>
#include <climits>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The rate tables transcribed once more, as the text of the published rate
// lists, so that the check below shares nothing with the header's arrays.
// Each line is "Rows A to B: phyrate → udprate, ..." or "Row A: ...".
constexpr const char *TEXT_11N = R"(
Rows 0 to 9: 0 → 0, 6000 → 5, 13000 → 11, 13500 → 11, 19500 → 16, 26000 → 21, 27000 → 22, 39000 → 32, 40500 → 33, 52000 → 42.
Rows 10 to 19: 54000 → 44, 58500 → 47, 65000 → 51, 78000 → 61, 81000 → 63, 104000 → 77, 108000 → 82, 117000 → 88, 121500 → 91, 130000 → 94.
Rows 20 to 29: 135000 → 98, 156000 → 110, 162000 → 115, 175500 → 120, 195000 → 132, 216000 → 147, 243000 → 156, 270000 → 166, 324000 → 189, 364500 → 204.
Rows 30 to 31: 405000 → 221, 9999999 → 221.
)";

// The last two rows carry the same udprate on purpose of the rule that the last row only bounds:
// 1733000 to 9999998 all read 999 from the row before it, while 9999999 itself gives 0.
constexpr const char *TEXT_11AC = R"(
Rows 0 to 9: 0 → 0, 6000 → 6, 13000 → 12, 19500 → 18, 26000 → 25, 32500 → 31, 39000 → 37, 45500 → 43, 52000 → 50, 58500 → 56.
Rows 10 to 19: 65000 → 62, 71500 → 68, 78000 → 74, 84500 → 80, 91000 → 86, 97500 → 92, 104000 → 98, 117000 → 109, 130000 → 121, 143000 → 133.
Rows 20 to 29: 156000 → 144, 169000 → 155, 182000 → 167, 195000 → 178, 208000 → 189, 221000 → 200, 234000 → 211, 247000 → 221, 260000 → 232, 286000 → 253.
Rows 30 to 39: 312000 → 274, 338000 → 294, 364000 → 314, 390000 → 333, 416000 → 353, 442000 → 372, 468000 → 390, 494000 → 408, 520000 → 426, 546000 → 444.
Rows 40 to 49: 572000 → 461, 598000 → 478, 624000 → 495, 650000 → 511, 676000 → 527, 702000 → 543, 754000 → 574, 806000 → 604, 858000 → 633, 910000 → 661.
Rows 50 to 59: 962000 → 688, 1014000 → 714, 1066000 → 739, 1118000 → 764, 1170000 → 788, 1300000 → 843, 1404000 → 885, 1560000 → 942, 1733000 → 999, 9999999 → 999.
)";

// Unlike the other two tables, this one has no zero row at the start and no 9999999 row at the
// end. Rates below 8000 therefore match no row, and the 4083 of the final row is compared as table
// data but never comes out of a lookup.
constexpr const char *TEXT_11AX = R"(
Rows 0 to 9: 8000 → 5, 16000 → 11, 17000 → 12, 24000 → 17, 25000 → 18, 32000 → 22, 34000 → 23, 36000 → 25, 48000 → 34, 51000 → 36.
Rows 10 to 19: 65000 → 45, 68000 → 47, 72000 → 50, 73000 → 51, 77000 → 54, 81000 → 69, 86000 → 73, 97000 → 82, 102000 → 86, 103000 → 87.
Rows 20 to 29: 108000 → 91, 114000 → 97, 121000 → 103, 129000 → 109, 130000 → 110, 135000 → 115, 136000 → 115, 137000 → 116, 143000 → 121, 144000 → 122.
Rows 30 to 39: 146000 → 124, 154000 → 131, 162000 → 138, 172000 → 146, 195000 → 165, 204000 → 173, 206000 → 175, 216000 → 183, 219000 → 186, 229000 → 194.
Rows 40 to 49: 232000 → 197, 243000 → 207, 258000 → 219, 260000 → 221, 270000 → 230, 272000 → 231, 275000 → 233, 286000 → 243, 288000 → 244, 292000 → 248.
Rows 50 to 59: 306000 → 260, 309000 → 263, 324000 → 275, 325000 → 276, 340000 → 289, 344000 → 292, 360000 → 306, 365000 → 310, 387000 → 329, 390000 → 331.
Rows 60 to 69: 406000 → 345, 408000 → 347, 412000 → 350, 430000 → 365, 432000 → 367, 433000 → 368, 438000 → 372, 453000 → 385, 458000 → 389, 464000 → 394.
Rows 70 to 79: 480000 → 408, 487000 → 414, 510000 → 433, 516000 → 438, 520000 → 442, 540000 → 459, 541000 → 460, 544000 → 462, 550000 → 467, 567000 → 482.
Rows 80 to 89: 573000 → 487, 576000 → 489, 585000 → 497, 600000 → 510, 612000 → 520, 619000 → 526, 648000 → 551, 650000 → 552, 680000 → 578, 688000 → 584.
Rows 90 to 99: 720000 → 612, 731000 → 621, 774000 → 658, 780000 → 663, 812000 → 690, 816000 → 694, 825000 → 701, 860000 → 731, 864000 → 734, 866000 → 736.
Rows 100 to 109: 907000 → 771, 917000 → 779, 918000 → 780, 960000 → 816, 972000 → 826, 975000 → 828, 1020000 → 867, 1032000 → 877, 1080000 → 918, 1083000 → 920.
Rows 110 to 119: 1088000 → 925, 1134000 → 964, 1147000 → 974, 1152000 → 979, 1200000 → 1020, 1225000 → 1041, 1297000 → 1102, 1361000 → 1156, 1441000 → 1224, 1531000 → 1301.
Rows 120 to 129: 1621000 → 1378, 1633000 → 1388, 1701000 → 1446, 1729000 → 1469, 1801000 → 1531, 1814000 → 1542, 1837000 → 1561, 1921000 → 1633, 1945000 → 1653, 2041000 → 1735.
Rows 130 to 139: 2161000 → 1837, 2177000 → 1851, 2268000 → 1928, 2305000 → 1959, 2401000 → 2041, 2450000 → 2082, 2594000 → 2205, 2722000 → 2313, 2882000 → 2449, 3062000 → 2603.
Rows 140 to 149: 3242000 → 2756, 3266000 → 2776, 3402000 → 2892, 3458000 → 2939, 3602000 → 3062, 3629000 → 3085, 3843000 → 3266, 4083000 → 3470, 4323000 → 3674, 4537000 → 3856.
Row 150: 4803000 → 4083.
)";

// Parses the text and checks its own row numbering on the way, so that a
// lost or doubled row in the transcription shows as a failure too.
std::vector<udprate_entry> parse_rows(const char *text) {
    std::vector<udprate_entry> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The raw strings break the line right after their opening parenthesis, so the first line
        // read is empty.
        if (line.empty())
            continue;
        // used doubles as the success mark. %n stores the offset just past the colon only when
        // everything before it matched, and it is not counted in sscanf's return value, so a
        // heading without its colon leaves used at 0.
        int first = -1, last = -1, used = 0;
        // A single-row heading such as "Row 150:" fails the first pattern at the "s" before
        // anything is stored. The second pattern then reads first = 150, and last is set to the
        // same number so that the closing check below works for both forms.
        if (std::sscanf(line.c_str(), "Rows %d to %d:%n", &first, &last, &used) != 2 &&
            std::sscanf(line.c_str(), "Row %d:%n", &first, &used) == 1)
            last = first;
        if (used == 0) {
            // ADD_FAILURE records the failure without leaving the function, which the fatal ASSERT
            // macros can't do here because they need a void return type. The empty result then
            // fails the size check in expect_rows before any row is indexed.
            ADD_FAILURE() << "unreadable line: " << line;
            return {};
        }
        // The heading must continue where the rows so far end: "Rows 10 to 19" is accepted only
        // when exactly ten rows, 0 to 9, have been collected.
        EXPECT_EQ(first, static_cast<int>(rows.size())) << line;
        std::istringstream pairs(line.substr(static_cast<size_t>(used)));
        std::string pair;
        // Splitting at commas leaves the line's closing full stop on its last pair. That does no
        // harm, as %d stops reading at the first character that is not a digit.
        while (std::getline(pairs, pair, ',')) {
            udprate_entry entry{};
            // "→" is three bytes of UTF-8; %*s skips it as one word.
            if (std::sscanf(pair.c_str(), " %d %*s %d", &entry.phyrate, &entry.udprate) != 2) {
                ADD_FAILURE() << "unreadable pair: " << pair;
                return {};
            }
            rows.push_back(entry);
        }
        // Checks the other end of the heading: after "Rows 10 to 19" there must be 20 rows.
        // Together with the check on first, this pins a missing or extra pair to its own line.
        EXPECT_EQ(last + 1, static_cast<int>(rows.size())) << line;
    }
    return rows;
}

template <size_t N>
void expect_rows(const std::array<udprate_entry, N> &table, const char *text) {
    const std::vector<udprate_entry> expected = parse_rows(text);
    // This has to be fatal, because the loops below index expected up to N - 1 and a shorter
    // transcription would be read past its end.
    ASSERT_EQ(expected.size(), N);
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(table[i].phyrate, expected[i].phyrate) << "row " << i;
        EXPECT_EQ(table[i].udprate, expected[i].udprate) << "row " << i;
    }
    // Every row but the last is found at its own rate and just below the next
    // one; the last only bounds and is never a result.
    for (size_t i = 0; i + 1 < N; ++i) {
        // Both edges of the row are probed with rates from the transcription, not from the table.
        // In the 11n table, row 1 is asked at 6000 and at 12999, and both must give 5; 13000
        // already belongs to row 2.
        EXPECT_EQ(udprate_lookup(table.data(), N, expected[i].phyrate), expected[i].udprate)
            << "row " << i;
        EXPECT_EQ(udprate_lookup(table.data(), N, expected[i + 1].phyrate - 1), expected[i].udprate)
            << "below row " << i + 1;
    }
    EXPECT_EQ(udprate_lookup(table.data(), N, expected[N - 1].phyrate), 0);
}

TEST(UdprateTable, RowsMatchTranscription11n) {
    expect_rows(udprate_table_11n, TEXT_11N);
}
TEST(UdprateTable, RowsMatchTranscription11ac) {
    expect_rows(udprate_table_11ac, TEXT_11AC);
}
TEST(UdprateTable, RowsMatchTranscription11ax) {
    expect_rows(udprate_table_11ax, TEXT_11AX);
}

struct lookup_case {
    int32_t phyrate;
    int32_t udprate;
};

template <size_t N>
void expect_lookups(const std::array<udprate_entry, N> &table,
                    const std::vector<lookup_case> &cases) {
    // The checks are non-fatal, so one wrong rate does not hide the cases after it; the streamed
    // phyrate tells which case failed.
    for (const lookup_case &c : cases)
        EXPECT_EQ(udprate_lookup(table.data(), table.size(), c.phyrate), c.udprate)
            << "phyrate " << c.phyrate;
}

// The pair 404999 and 405000 straddles a row edge: the first still falls in the row starting at
// 364500 and gives 204, the second opens the next row and gives 221.
TEST(UdprateLookup, Table11n) {
    expect_lookups(udprate_table_11n, {
                                          {6000, 5},
                                          {13000, 11},
                                          {13499, 11},
                                          {13500, 11},
                                          {404999, 204},
                                          {405000, 221},
                                          {9999998, 221},
                                          {9999999, 0}, // the last row only bounds
                                          {10000000, 0},
                                          {INT32_MAX, 0},
                                          {0, 0}, // the {0, 0} row stops the scan
                                          {1, 0},
                                          {5999, 0},
                                          {-1, 0},
                                          {INT32_MIN, 0},
                                      });
}

// 2401000 lies well above the last real rate of this table and still gives 999, since the row at
// 1733000 reaches up to the 9999999 bound.
TEST(UdprateLookup, Table11ac) {
    expect_lookups(udprate_table_11ac, {
                                           {6000, 6},
                                           {12999, 6},
                                           {1732999, 942},
                                           {1733000, 999},
                                           {2401000, 999},
                                           {9999998, 999},
                                           {9999999, 0},
                                           {INT32_MAX, 0},
                                           {0, 0},
                                           {5999, 0},
                                           {-6000, 0},
                                           {INT32_MIN, 0},
                                       });
}

TEST(UdprateLookup, Table11ax) {
    expect_lookups(udprate_table_11ax, {
                                           {7999, 0}, // below the first row
                                           {8000, 5},
                                           {15999, 5},
                                           {16000, 11},
                                           {81000, 69},
                                           {4537000, 3856},
                                           {4802999, 3856},
                                           {4803000, 0}, // its own last rate bounds only
                                           {9999999, 0},
                                           {0, 0},
                                           {-1, 0},
                                           {INT32_MIN, 0},
                                       });
}

// A row count below the table's size leaves the rows beyond it out: the
// last row counted only bounds.
TEST(UdprateLookup, RowCountLimitsTheScan) {
    EXPECT_EQ(udprate_lookup(udprate_table_11n.data(), 3, 6000), 5);
    // With three rows counted, 13000 is the bound and gives 0, although the full table gives 11
    // for it.
    EXPECT_EQ(udprate_lookup(udprate_table_11n.data(), 3, 13000), 0);
    EXPECT_EQ(udprate_lookup(udprate_table_11n.data(), 1, 0), 0);
    // A single row has no next row to close its range, so even its own rate finds nothing. This
    // case shows it more clearly than the one above, where the row's own udprate is 0 as well.
    EXPECT_EQ(udprate_lookup(udprate_table_11ax.data(), 1, 8000), 0);
    EXPECT_EQ(udprate_lookup(udprate_table_11ax.data(), 0, 8000), 0);
    // A null table must give 0 even with a non-zero row count, so the lookup may not read a row
    // before testing the pointer.
    EXPECT_EQ(udprate_lookup(nullptr, 151, 8000), 0);
}

// The lookup halves the rows; a walk over them, row by row as the rows are
// defined, must give the same answer for every number of rows and at every
// row's edges.
int32_t walk(const udprate_entry *table, size_t rows, int32_t phyrate) {
    // Written as i + 1 < rows because rows is unsigned and may be 0: rows - 1 would wrap to a huge
    // value and the loop would run off the table.
    for (size_t i = 0; i + 1 < rows; ++i) {
        if (phyrate == table[i].phyrate ||
            (phyrate > table[i].phyrate && phyrate < table[i + 1].phyrate))
            return table[i].udprate;
    }
    return 0;
}

template <size_t N>
void expect_lookup_agrees_with_walk(const std::array<udprate_entry, N> &table) {
    // Starts at 0 and includes N, so the empty table, the single bounding row and the full table
    // are all covered, along with odd and even counts for the halving.
    for (size_t rows = 0; rows <= N; ++rows) {
        // The rates come from the whole table even when fewer rows are counted, so rates at and
        // beyond the shortened bound are tried too.
        for (const udprate_entry &row : table) {
            for (int32_t phyrate : {row.phyrate - 1, row.phyrate, row.phyrate + 1}) {
                // Fatal, so the first disagreement ends the run for this table instead of
                // repeating across thousands of combinations. It only leaves this helper, and the
                // caller still goes on to the next table.
                ASSERT_EQ(udprate_lookup(table.data(), rows, phyrate),
                          walk(table.data(), rows, phyrate))
                    << "rows " << rows << ", phyrate " << phyrate;
            }
        }
    }
}

TEST(UdprateLookup, AgreesWithAWalkOverTheRows) {
    expect_lookup_agrees_with_walk(udprate_table_11n);
    expect_lookup_agrees_with_walk(udprate_table_11ac);
    expect_lookup_agrees_with_walk(udprate_table_11ax);
}

} // namespace
