// Link-rate readers: one per interface type, each yielding one sample of a
// link's PHY rate and the UDP rate the tables give for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/quenstal.h"

// {udprate Mbit/s, phyrate kbit/s}; -1 in either field marks it invalid.
struct rate_sample {
    int32_t udprate;
    int32_t phyrate;

    static constexpr rate_sample invalid() { return {-1, -1}; }
    constexpr bool is_valid() const { return udprate != -1 && phyrate != -1; }
    bool operator==(const rate_sample &) const = default;
};

// True when exactly one of the two is valid, or both are and their udprates
// differ; the phyrates are not compared.
constexpr bool rate_sample_differs(rate_sample a, rate_sample b) {
    if (a.is_valid() && b.is_valid())
        return a.udprate != b.udprate;
    return a.is_valid() != b.is_valid();
}

constexpr size_t INTERFACE_AP_NAME_SIZE = 17;
constexpr size_t INTERFACE_PEERMAC_SIZE = 6;
using peer_mac = std::array<uint8_t, INTERFACE_PEERMAC_SIZE>;

// What the readers know of a port: its name and where its link's rate is
// read. The registry's record is one of these.
struct port_link {
    std::string name;
    // Wi-Fi: 1 when the radio reported state 1 at creation, else 2; 0 for
    // the other types. Only a radio in state 1 is measured.
    int32_t radio_state = 0;
    // WDS: the radio that carries the link, once the master resolution found it.
    std::optional<std::string> master;
    // DWDS: the access point through which the peer is reached, as the
    // library wrote it (not relied on to be terminated).
    std::array<char, INTERFACE_AP_NAME_SIZE> ap_name{};
    // WDS and DWDS: the link's peer.
    peer_mac peermac{};
    // WDS: the link's peer (or its master) is missing and that was told;
    // the next valid sample clears it, so each gap is told once.
    bool missing_told = false;
    // Wi-Fi: the room the station list is asked with. A list that comes
    // back full is asked for again with twice the room, up to
    // WIRELESS_STATION_LIST_CAPACITY, and the port keeps what it grew to,
    // so that a port with few stations clears a small list each cycle.
    uint32_t station_capacity = 2;
};

// The calls of the wireless library that the engine and the readers make,
// given to them as a table so that a test can stand in for the library.
using wireless_calls = quenstal_wireless_ops;

// The device's library.
inline constexpr wireless_calls quenstal_wireless = {
    .get_radio_state = wireless_get_radio_state,
    .get_wds_peer_mac = wireless_get_wds_peer_mac,
    .get_wds_info_all = wireless_get_wds_info_all,
    .get_bss_sta_info_all = wireless_get_bss_sta_info_all,
    .get_wds_info = wireless_get_wds_info,
    .get_bss_sta_info = wireless_get_bss_sta_info,
};

// Wired and other links have no rate source: always invalid, no call.
rate_sample ethernet_metric(const port_link &link);
rate_sample other_metric(const port_link &link);
// The most stations a Wi-Fi port's list asks for: more than an access point
// of a home or a mesh node serves at once. Of a fuller list these are the
// ones the library gave.
constexpr uint32_t WIRELESS_STATION_LIST_CAPACITY = 32;
// The station whose link a Wi-Fi port's rate is read from: a 4-address
// station (a bridge behind it) before any other, then the highest PHY rate,
// then the lowest MAC address. nullptr when the list holds none; at most
// `capacity` entries are looked at, whatever the count says.
const sta_info *wireless_station_of(const sta_info_list &list, uint32_t capacity);
// The chosen station of a Wi-Fi radio in state 1.
rate_sample wireless_metric(const wireless_calls &calls, port_link &link);
// The WDS link to `peermac` on its master radio. A link without a master or
// whose peer is gone is told at notice level once, then at info level for
// as long as it lasts.
rate_sample wds_metric(const wireless_calls &calls, port_link &link);
// The DWDS peer as a station of its access point.
rate_sample dwds_metric(const wireless_calls &calls, const port_link &link);
