// The wireless look-ups of the Linux back end on what nl80211 answers: the
// 4-address links of an interface, the DWDS peer of an AP_VLAN, the station
// at the far end of a link. They ask an nl80211_source, which is the kernel
// for the library's calls and canned messages in the tests.
#pragma once

#include "platform/linux/nl80211_msg.h"
#include "platform/quenstal.h"

#include <libmnl/libmnl.h>

#include <cstdint>

// nl80211's answers. Each call hands every message of one answer to `cb`
// (which returns MNL_CB_OK) and returns 0, or -1 with errno. A source is
// used from one thread, and `stations` may be called from within the `cb`
// of `interfaces`.
class nl80211_source {
  public:
    // Every wireless interface.
    virtual int interfaces(mnl_cb_t cb, void *data) = 0;
    // The stations of the interface `ifname`, or only the station `mac` of
    // it when `mac` is given (ENOENT when it has none of that MAC).
    virtual int stations(const char *ifname, const uint8_t *mac, mnl_cb_t cb, void *data) = 0;

  protected:
    ~nl80211_source() = default;
};

// The 4-address links that `name` carries, one entry each (its interface
// name and its peer's MAC), at most the list's count; count 0 when it
// carries none, -1 with errno (ENODEV: no such wireless interface).
// - An access point carries its WDS interfaces and the AP_VLAN interfaces
//   in 4-address mode of its own BSS (the same wiphy and MAC address), each
//   with the one station on it.
// - A managed (station) interface in 4-address mode carries one link, its
//   own, whose peer is the access point it is associated with.
// - Any other interface carries none.
int nl80211_wds_links(nl80211_source &source, const char *name, sta_info_list *list);

// The DWDS peer of a 4-address AP_VLAN interface: its one station, and the
// access point of the BSS it belongs to (the AP interface of its wiphy with
// its MAC address). -1 with errno: ENOTSUP for an interface that is no
// 4-address AP_VLAN, ENODEV when the BSS or the interface is not there,
// ENOENT when no station comes onto it within a short wait.
int nl80211_dwds_peer(nl80211_source &source, const char *ifname, uint8_t peermac[6],
                      char ap_name[17]);

// The station `mac` at the far end of a link carried by `master`. A peer
// that is not there is a link that is down (`link_up` 0), not a failure;
// but a managed 4-address interface that has moved to another access point
// has its link to that one, which is given instead. -1 with errno when
// nl80211 could not be asked.
int nl80211_link_station(nl80211_source &source, const char *master, const uint8_t mac[6],
                         sta_info *info);

// The station `mac` of the interface `ifname`; -1 with errno (ENOENT when
// there is no such station).
int nl80211_station(nl80211_source &source, const char *ifname, const uint8_t mac[6],
                    sta_info *info);

// Up to the list's count of the stations of `ifname`, in the kernel's order,
// each flagged STA_INFO_FLAG_FOUR_ADDR when `ifname` is in 4-address mode.
int nl80211_stations(nl80211_source &source, const char *ifname, sta_info_list *list);
