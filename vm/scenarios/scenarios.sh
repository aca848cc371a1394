# shellcheck shell=sh
# Interface names are plain words, so ls is read as a list of them here.
# shellcheck disable=SC2010
# The scenarios, sourced by vm/scenarios/run after lib.sh. Each runs on the
# system that setup started and leaves it running for the next one; they
# are meant to run in the order of run's list.

# The 4-address interface that hostapd made for $STA4: <bss>.sta<aid>.
vlan_name() { ls "/sys/class/net/$BRIDGE/brif" | grep "^$BACKHAUL\.sta" | head -n 1; }
vlan_present() { [ -n "$(vlan_name)" ]; }
no_vlan() { [ -z "$(vlan_name)" ]; }
no_station() { [ -z "$(iw dev "$1" station dump 2>/dev/null)" ]; }
not_forwarding() { ! forwarding "$1"; }
is_four_address() { iw dev "$1" info | grep -q "4addr: on"; }
vlan_count_is() { [ "$(ls "/sys/class/net/$BRIDGE/brif" | grep -c "^$BACKHAUL\.sta")" = "$1" ]; }

# The lines of trelmo's log at LEVEL that set PORT's cost to COST.
cost_lines() { # LEVEL PORT COST
    trelmo_count "daemon:$1: $2 is in forwarding state and cost is invalid! set stp cost ($3)"
}

# The bridge down and up again: every port is disabled (state 0) and comes
# back to forwarding after the forward delays, and trelmo resets its cost of
# each and sets it again.
restart_bridge() {
    ip link set "$BRIDGE" down
    sleep 1
    ip link set "$BRIDGE" up
}

# A Wi-Fi port with a real station: its cost from the rate pinned to one HT
# MCS, then a metric update when the rate is pinned to another. The two are
# four cost steps apart, the change that trelmo's hysteresis takes in ten
# cycles (MCS 15 and MCS 1 on a 20 or a 40 MHz channel alike).
scenario_wifi() {
    pin_mcs "$AP" 15
    traffic "$AP" "$(mac_of "$STA")" 900
    wait_for 90 "$STA is a station of $AP at MCS 15" rate_has "$AP" "MCS 15( |$)"
    log "$AP sends at $(tx_bitrate "$AP")"
    wait_for 60 "$AP forwards" forwarding "$AP"
    wait_for 60 "the kernel's cost of $AP is the tables' cost of $(tx_bitrate "$AP")" \
        cost_follows_rate "$AP"
    first=$(port_cost "$AP")
    wait_for 60 "a metric update '$AP (null) $first' on the bus" bus_has " $AP (null) $first\$"

    pin_mcs "$AP" 1
    wait_for 30 "$AP sends at MCS 1" rate_has "$AP" "MCS 1( |$)"
    second=$(cost_of_bitrate "$(tx_bitrate "$AP")")
    log "$AP sends at $(tx_bitrate "$AP"): cost $second"
    wait_for 60 "a metric update '$AP (null) $second' on the bus" bus_has " $AP (null) $second\$"
    check "the kernel's cost of $AP stays as set while it forwards" cost_is "$AP" "$first"
    pin_mcs "$AP" 15
}

# The 4-address backhaul: hostapd's wds_sta interface for $STA4 becomes a
# DWDS link of trelmo, its cost set from its own station's rate.
scenario_dwds() {
    # 4-address frames from the station make hostapd create the interface.
    traffic "$STA4" "$(mac_of "$BACKHAUL")" 900
    wait_for 90 "hostapd made a 4-address interface for $STA4" vlan_present
    vlan=$(vlan_name)
    traffic "$vlan" "$(mac_of "$STA4")" 900
    check "$vlan is a 4-address interface" is_four_address "$vlan"
    check "$BACKHAUL itself is no port of $BRIDGE" not_port "$BACKHAUL"
    wait_for 30 "trelmo tracks $vlan as a DWDS link" trelmo_has "adding interface $vlan type=4"
    check "trelmo found the peer of $vlan" eval "! trelmo_has 'can not get $vlan peer mac'"
    wait_for 60 "$vlan forwards" forwarding "$vlan"
    wait_for 60 "the kernel's cost of $vlan is the tables' cost of its station's rate" \
        cost_follows_sampled_rate "$vlan"
    log "$vlan: cost $(port_cost "$vlan") from $(sampled_rate_and_cost "$vlan") (kbit/s, cost); iw now: $(tx_bitrate "$vlan")"
    check "the link events of $vlan were on the bus" \
        bus_has "\"ifname\":\"$vlan\",\"name\":\"link-status\",\"state\":\"newlink\""
}

# The stations leave and come back: the 4-address interface goes and comes
# with its station, its cost set again; the access point's port stays.
scenario_leave() {
    vlan=$(vlan_name)
    updates=$(bus_count " $AP (null) ")
    wpa_cli_do "$STA4" disconnect >/dev/null
    wait_for 30 "$vlan left $BRIDGE when its station left" not_port "$vlan"
    wait_for 30 "trelmo dropped $vlan" trelmo_has "event dellink: $vlan"
    wpa_cli_do "$STA" disconnect >/dev/null
    wait_for 30 "$STA left $AP" no_station "$AP"
    sleep 2
    check "$AP is still a forwarding port without a station" forwarding "$AP"

    wpa_cli_do "$STA" reconnect >/dev/null
    wpa_cli_do "$STA4" reconnect >/dev/null
    wait_for 90 "$STA is back at MCS 15" rate_has "$AP" "MCS 15( |$)"
    wait_for 60 "a new metric update for $AP once its station is back" \
        bus_more_than " $AP (null) " "$updates"
    wait_for 90 "hostapd made the 4-address interface again" vlan_present
    vlan=$(vlan_name)
    traffic "$vlan" "$(mac_of "$STA4")" 900
    wait_for 60 "$vlan forwards again" forwarding "$vlan"
    wait_for 60 "the kernel's cost of $vlan is set again from its station's rate" \
        cost_follows_sampled_rate "$vlan"
    check "one 4-address interface, nothing left of the first" vlan_count_is 1
    check "trelmo still runs" trelmo_running
}

# The access point goes down and up (hostapd takes it out of the bridge and
# puts it back); then the bridge restarts while it stays a port.
scenario_ap() {
    hostapd_cli_do disable >/dev/null
    wait_for 30 "$AP left $BRIDGE with the access point down" not_port "$AP"
    wait_for 30 "so did the 4-address interface" no_vlan
    wait_for 30 "trelmo dropped $AP" trelmo_has "event dellink: $AP"
    hostapd_cli_do enable >/dev/null
    wait_for 60 "$AP is a port of $BRIDGE again" is_port "$AP"
    pin_mcs "$AP" 15
    wait_for 90 "$STA is back at MCS 15" rate_has "$AP" "MCS 15( |$)"
    wait_for 60 "$AP forwards again" forwarding "$AP"
    wait_for 60 "the kernel's cost of $AP is set again" cost_follows_rate "$AP"

    resets=$(trelmo_count "reset stp cost for: '$AP'")
    echo 7 >"/sys/class/net/$AP/brport/path_cost"
    restart_bridge
    wait_for 30 "trelmo reset its cost of $AP when it left forwarding" \
        trelmo_more_than "reset stp cost for: '$AP'" "$resets"
    wait_for 60 "$AP forwards again after the restart" forwarding "$AP"
    wait_for 60 "the kernel's cost of $AP is set again (not the 7 written meanwhile)" \
        cost_follows_rate "$AP"
    check "trelmo still runs" trelmo_running
}

# A weak link: a UDP rate below 20 gives cost 50000, which counts as not
# set, so trelmo sets it again in each cycle; only the first is a notice.
scenario_weak() {
    pin_mcs "$AP" 0
    wait_for 30 "$AP sends at MCS 0" rate_has "$AP" "MCS 0( |$)"
    notices=$(cost_lines notice "$AP" 50000)
    infos=$(cost_lines info "$AP" 50000)
    restart_bridge
    wait_for 60 "the kernel's cost of $AP is 50000" cost_is "$AP" 50000
    sleep 4
    check "cost 50000 set again in later cycles, at info level" \
        [ "$(cost_lines info "$AP" 50000)" -ge $((infos + 4)) ]
    check "one notice for it" [ "$(cost_lines notice "$AP" 50000)" -eq $((notices + 1)) ]
    pin_mcs "$AP" 15
}

# A rate that no table holds (1 Mbit/s of 802.11b): the reader's message at
# info level in each cycle, never an error; no cost is set.
scenario_legacy() {
    stop_hostapd
    wait_for 30 "$AP left $BRIDGE with hostapd gone" not_port "$AP"
    cat >"$W/legacy.conf" <<EOF
interface=$AP
bridge=$BRIDGE
driver=nl80211
ctrl_interface=$W/hostapd
ssid=trelmo-front
hw_mode=g
channel=1
EOF
    start_hostapd "$W/legacy.conf"
    wait_for 60 "$AP is a port of $BRIDGE again" is_port "$AP"
    iw dev "$AP" set bitrates legacy-2.4 1
    wait_for 90 "$STA is back at 1 Mbit/s" rate_has "$AP" "^1\.0 MBit/s"
    wait_for 30 "trelmo tells that no table holds 1000 kbit/s, at info level" \
        trelmo_has "wireless:info: can not get udprate for phyrate: 1000 / 1000"
    check "never as an error" eval "! trelmo_has 'error: can not get udprate'"
    check "the kernel's cost of $AP is its own (100): trelmo set none" cost_is "$AP" 100
}

# An extender: a namespace of its own with radio 3, whose uplink wds0 is a
# managed interface in 4-address mode that wpa_supplicant associates with
# the root's backhaul BSS and puts on the extender's bridge. trelmo runs
# before the uplink associates: no master at first (a notice, once), then
# the uplink's cost from the rate towards the access point; it leaves and
# comes back, measured again, and nothing is an error.
scenario_uplink() {
    if ! has_netns; then
        log "SKIP uplink: no ip netns in this guest"
        return 0
    fi
    ext=ext
    node_start "$ext" br-ext 32768 || { fail "the extender could not be set up"; return; }
    node_trelmo "$ext" || { fail "trelmo did not start on the extender"; return; }
    node_radio "$ext" 3
    node_uplink "$ext" 3 wds0 trelmo-back br-ext 1 || { fail "no uplink"; return; }
    wait_for 60 "the uplink wds0 is associated with $BACKHAUL" node_associated "$ext" wds0
    check "wds0 is a port of br-ext" node_is_port "$ext" wds0
    node_pin "$ext" wds0 15
    node_traffic "$ext" wds0 "$(node_bssid "$ext" wds0)" 900
    wait_for 60 "hostapd made a 4-address interface for wds0" \
        root_end_present "$(node_mac "$ext" wds0)"
    root_end=$(node_vlan_of_root "$(node_mac "$ext" wds0)")
    traffic "$root_end" "$(node_mac "$ext" wds0)" 900
    wait_for 30 "the extender's trelmo tracks wds0 as a WDS link" \
        node_trelmo_has "$ext" "adding interface wds0 type=3"
    wait_for 60 "wds0 sends at MCS 15" node_sends_mcs "$ext" wds0 15
    wait_for 60 "wds0 forwards on br-ext" node_forwarding "$ext" wds0
    wait_for 60 "the kernel's cost of wds0 is the tables' cost of its rate towards the access point" \
        node_cost_follows_rate "$ext" wds0
    cost=$(node_port_cost "$ext" wds0)
    log "wds0: cost $cost from $(node_tx_bitrate "$ext" wds0)"
    wait_for 30 "a metric update 'wds0 (null) $cost' on the extender's bus" \
        node_bus_has "$ext" " wds0 (null) $cost\$"
    check "its master is wds0 itself (no radio of br-ext lists it)" \
        node_trelmo_has "$ext" "  0 - wds0"
    check "no master at first was told once, as a notice" \
        [ "$(node_trelmo_count "$ext" "wds:notice: master is invalid for: wds0")" -le 1 ]
    check "and never as an error" \
        node_trelmo_lacks "$ext" "wds:error: master is invalid for: wds0"
    wait_for 60 "the root's end $root_end forwards" forwarding "$root_end"
    wait_for 60 "the kernel's cost of $root_end is the tables' cost of its station's rate" \
        cost_follows_sampled_rate "$root_end"

    # The uplink leaves its access point for a while and comes back.
    samples=$(node_trelmo_count "$ext" "wds0 metric phyrate: ")
    node_wpa_cli "$ext" wds0 disconnect >/dev/null
    wait_for 30 "the uplink left its access point" node_not_associated "$ext" wds0
    sleep 3
    node_wpa_cli "$ext" wds0 reconnect >/dev/null
    wait_for 90 "the uplink is associated again" node_associated "$ext" wds0
    node_traffic "$ext" wds0 "$(node_bssid "$ext" wds0)" 900
    wait_for 60 "wds0 is measured again" \
        node_trelmo_more_than "$ext" "wds0 metric phyrate: " "$samples"
    wait_for 60 "wds0 forwards again" node_forwarding "$ext" wds0
    wait_for 60 "the kernel's cost of wds0 is set again from its rate" \
        node_cost_follows_rate "$ext" wds0
    # wireless-eventd may announce the port gone while its link is down;
    # if it stays, its link down is one notice.
    check "the link down was told once at most, as a notice" \
        [ "$(node_trelmo_count "$ext" "wds:notice: WDS link down")" -le 1 ]
    check "the extender's trelmo logged no error" node_trelmo_lacks "$ext" ":error: "
}

# A mesh of three nodes, each in a namespace of its own: the root R and the
# extenders A and B, joined by real 4-address links: A's uplink to R and
# B's to A pinned to MCS 15, B's own uplink to R to MCS 4. Each link's two ends are
# costed by trelmo on their own node (early cost, following updates); the
# best tree takes B through A (10000 + 10000 against 25000), not the one
# hop straight to R. Then B's link to A is lowered to MCS 4 and the tree
# moves: B goes straight to R.
MESH_SETTINGS='"stp":{"follow_updates":"1","early_cost":"1"}'
scenario_mesh() {
    if ! has_netns; then
        log "SKIP mesh: no ip netns in this guest"
        return 0
    fi
    if ! node_start mr br-r 0 "$MESH_SETTINGS" || ! node_start ma br-a 32768 "$MESH_SETTINGS" ||
        ! node_start mb br-b 32768 "$MESH_SETTINGS"; then
        fail "the nodes could not be set up"
        return
    fi
    for r in 8:mr 9:ma 10:ma 11:mb 12:mb; do node_radio "${r#*:}" "${r%:*}"; done
    if ! node_backhaul mr 8 dwdsr mesh-r br-r 11 || ! node_backhaul ma 10 dwdsa mesh-a br-a 6; then
        fail "the backhaul BSSes did not start"
        return
    fi
    if ! node_uplink ma 9 wds0 mesh-r br-a 11 || ! node_uplink mb 11 wds0 mesh-r br-b 11 ||
        ! node_uplink mb 12 wds1 mesh-a br-b 6; then
        fail "the uplinks did not start"
        return
    fi
    for l in ma:wds0 mb:wds0 mb:wds1; do
        wait_for 60 "${l%:*}'s ${l#*:} is associated" node_associated "${l%:*}" "${l#*:}"
    done
    node_pin ma wds0 15
    node_pin mb wds0 4
    node_pin mb wds1 15
    # The access point's end of each link: the 4-address interface hostapd
    # made for the uplink's station, once the uplink has sent to it.
    for l in ma:wds0 mb:wds0 mb:wds1; do
        node_traffic "${l%:*}" "${l#*:}" "$(node_bssid "${l%:*}" "${l#*:}")" 900
    done
    wait_for 60 "R made the ends of A's and B's uplinks" mesh_ends
    mesh_ends
    node_traffic mr "$R_A" "$(node_mac ma wds0)" 900
    node_traffic mr "$R_B" "$(node_mac mb wds0)" 900
    node_traffic ma "$A_B" "$(node_mac mb wds1)" 900
    mesh_wait_for_pins "ma wds0 15" "mb wds0 4" "mb wds1 15"
    for n in mr ma mb; do
        node_trelmo "$n" || { fail "trelmo did not start on $n"; return; }
    done

    mesh_costs_follow_rates
    wait_for 60 "every bridge's root port and root path cost are the least-cost tree's" mesh_tree_is_best
    log "tree: $(mesh_tree)"
    check "B reaches R through A, not the fewest hops" [ "$(node_root_port mb br-b)" = wds1 ]

    node_pin mb wds1 4
    mesh_wait_for_pins "mb wds1 4"
    wait_for 60 "the kernel's cost of mb's wds1 follows its lowered rate" node_cost_follows_rate mb wds1
    wait_for 60 "the tree moved to the new least-cost tree" mesh_tree_is_best
    log "tree: $(mesh_tree)"
    check "B now goes straight to R" [ "$(node_root_port mb br-b)" = wds0 ]
    for n in mr ma mb; do
        check "$n's trelmo logged no error" node_trelmo_lacks "$n" ":error: "
    done
}

# The access points' ends: R_A and R_B on R (A's and B's uplinks to R), A_B
# on A (B's uplink to A).
mesh_ends() {
    R_A=$(node_vlan_of mr dwdsr "$(node_mac ma wds0)")
    R_B=$(node_vlan_of mr dwdsr "$(node_mac mb wds0)")
    A_B=$(node_vlan_of ma dwdsa "$(node_mac mb wds1)")
    [ -n "$R_A" ] && [ -n "$R_B" ] && [ -n "$A_B" ]
}

mesh_wait_for_pins() { # "NS IFNAME MCS"...
    for pin in "$@"; do
        # shellcheck disable=SC2086 # three words
        set -- $pin
        wait_for 60 "$1's $2 sends at MCS $3" node_sends_mcs "$1" "$2" "$3"
    done
}

# The uplinks' rates are pinned: their costs are the tables' cost of what iw
# shows. The access points' ends take rate control's choice, matched against
# the rate trelmo sampled when it set the cost.
mesh_costs_follow_rates() {
    for port in "ma wds0" "mb wds0" "mb wds1"; do
        # shellcheck disable=SC2086 # two words
        set -- $port
        wait_for 60 "the kernel's cost of $1's $2 is the tables' cost of its rate" \
            node_cost_follows_rate "$1" "$2"
        log "$1 $2: cost $(node_port_cost "$1" "$2") from $(node_tx_bitrate "$1" "$2")"
    done
    for port in "mr $R_A" "mr $R_B" "ma $A_B"; do
        # shellcheck disable=SC2086 # two words
        set -- $port
        wait_for 60 "the kernel's cost of $1's $2 is the tables' cost of its sampled rate" \
            node_cost_follows_sampled_rate "$1" "$2"
        log "$1 $2: cost $(node_port_cost "$1" "$2") from $(sampled_rate_and_cost "$2" "$LOGS/$1/trelmo.log") (kbit/s, cost)"
    done
}

mesh_tree() {
    for n in mr:br-r ma:br-a mb:br-b; do
        printf '%s: root port "%s", root path cost %s; ' "${n%:*}" \
            "$(node_root_port "${n%:*}" "${n#*:}")" "$(node_root_path_cost "${n%:*}" "${n#*:}")"
    done
}

# The least-cost tree of the kernel's costs on each link's two ends (A's and
# B's root path costs by relaxing the three links until nothing changes),
# against the bridges' own root ports and root path costs.
mesh_tree_is_best() {
    a_r=$(node_port_cost ma wds0) a_b=$(node_port_cost ma "$A_B")
    b_r=$(node_port_cost mb wds0) b_a=$(node_port_cost mb wds1)
    [ -n "$a_r" ] && [ -n "$a_b" ] && [ -n "$b_r" ] && [ -n "$b_a" ] || return 1
    want=$(awk -v ar="$a_r" -v ab="$a_b" -v br="$b_r" -v ba="$b_a" -v ab_port="$A_B" 'BEGIN {
        a = ar; ap = "wds0"; b = br; bp = "wds0"
        for (i = 0; i < 3; i++) {
            if (ab + b < a) { a = ab + b; ap = ab_port }
            if (ba + a < b) { b = ba + a; bp = "wds1" }
        }
        print ap, a, bp, b }')
    have="$(node_root_port ma br-a) $(node_root_path_cost ma br-a) $(node_root_port mb br-b) $(node_root_path_cost mb br-b)"
    [ -z "$(node_root_port mr br-r)" ] && [ "$(node_root_path_cost mr br-r)" = 0 ] && [ "$have" = "$want" ]
}


# --- 5 GHz: VHT at 80 MHz, and HE -----------------------------------------
# An access point on channel 36 with an 80 MHz channel (radio 4, a Wi-Fi
# port of the store) and a station (radio 5). The regulatory database in the
# guest's initramfs (vm/prepare) lets the radios use 5 GHz in the US domain.
VHT_AP=wlan4
VHT_STA=wlan5

vht_conf() { # FILE [ax]
    cat >"$1" <<EOF2
interface=$VHT_AP
bridge=$BRIDGE
driver=nl80211
ctrl_interface=$W/hostapd-vht
ssid=trelmo-vht
country_code=US
hw_mode=a
channel=36
ieee80211n=1
ht_capab=[HT40+][SHORT-GI-40]
ieee80211ac=1
vht_oper_chwidth=1
vht_oper_centr_freq_seg0_idx=42
vht_capab=[SHORT-GI-80]
EOF2
    if [ "${2:-}" = ax ]; then
        printf 'ieee80211ax=1\nhe_oper_chwidth=1\nhe_oper_centr_freq_seg0_idx=42\n' >>"$1"
    fi
}
vht_start() { # [ax]
    vht_conf "$W/vht.conf" "${1:-}"
    hostapd -B -P "$W/hostapd-vht.pid" -f "$LOGS/hostapd-vht${1:+-$1}.log" "$W/vht.conf"
}
vht_stop() {
    [ -f "$W/hostapd-vht.pid" ] || return 0
    kill "$(cat "$W/hostapd-vht.pid")" 2>/dev/null
    i=0
    while [ $i -lt 20 ] && kill -0 "$(cat "$W/hostapd-vht.pid")" 2>/dev/null; do
        sleep 0.25
        i=$((i + 1))
    done
}
pin_vht() { iw dev "$VHT_AP" set bitrates legacy-5 6 12 24 vht-mcs-5 "$1"; }

# VHT: the cost of the 802.11ac table for the rate pinned to 2 streams at
# MCS 9, then an update when pinned to 1 stream at MCS 3.
scenario_vht() {
    iw reg set US
    vht_start || { fail "hostapd did not start an 80 MHz access point on channel 36"; return; }
    wait_for 60 "$VHT_AP is a port of $BRIDGE" is_port "$VHT_AP"
    {
        echo "ctrl_interface=$W/wpa-vht"
        echo "network={"
        echo "    ssid=\"trelmo-vht\""
        echo "    key_mgmt=NONE"
        echo "    scan_freq=5180"
        echo "}"
    } >"$W/vht-sta.conf"
    wpa_supplicant -B -i "$VHT_STA" -c "$W/vht-sta.conf" -f "$LOGS/wpa-$VHT_STA.log" ||
        { fail "no station on $VHT_STA"; return; }
    pin_vht 2:9
    traffic "$VHT_AP" "$(mac_of "$VHT_STA")" 900
    wait_for 90 "$VHT_STA is a station of $VHT_AP at VHT-MCS 9" rate_has "$VHT_AP" "VHT-MCS 9 "
    log "$VHT_AP sends at $(tx_bitrate "$VHT_AP"); its $(iw dev "$VHT_AP" info | grep channel);" \
        "$VHT_STA: $(iw dev "$VHT_STA" link | grep -E 'bitrate|freq' | tr -s '\t\n' '  ')"
    check "$VHT_AP runs an 80 MHz channel" eval "iw dev $VHT_AP info | grep -q 'width: 80 MHz'"
    wait_for 60 "$VHT_AP forwards" forwarding "$VHT_AP"
    wait_for 60 "the kernel's cost of $VHT_AP is the 802.11ac table's cost of $(tx_bitrate "$VHT_AP")" \
        cost_follows_rate "$VHT_AP"
    first=$(port_cost "$VHT_AP")
    wait_for 60 "a metric update '$VHT_AP (null) $first' on the bus" bus_has " $VHT_AP (null) $first\$"
    pin_vht 1:3
    wait_for 30 "$VHT_AP sends at VHT-MCS 3" rate_has "$VHT_AP" "VHT-MCS 3 "
    second=$(cost_of_bitrate "$(tx_bitrate "$VHT_AP")")
    log "$VHT_AP sends at $(tx_bitrate "$VHT_AP"): cost $second"
    wait_for 60 "a metric update '$VHT_AP (null) $second' on the bus" \
        bus_has " $VHT_AP (null) $second\$"
}

# HE: the same access point with 802.11ax on; its station is HE-capable
# too. The cost is the table's of the rate the kernel reports: HE rates go
# through the 802.11ac table of the Wi-Fi reader, and where the kernel
# reports VHT rates for the HE link, as this guest's does, that is said.
scenario_he() {
    vht_stop
    wait_for 30 "$VHT_AP left $BRIDGE with hostapd gone" not_port "$VHT_AP"
    # The rate as rate control has it, no mask left from the VHT scenario.
    iw dev "$VHT_AP" set bitrates
    vht_start ax || { fail "hostapd did not start an HE access point"; return; }
    wait_for 60 "$VHT_AP is a port of $BRIDGE again" is_port "$VHT_AP"
    wait_for 90 "$VHT_STA is back" rate_has "$VHT_AP" "MBit/s"
    wait_for 60 "$VHT_AP forwards" forwarding "$VHT_AP"
    sleep 3
    rate=$(tx_bitrate "$VHT_AP")
    case "$rate" in
    *HE-MCS*) log "the kernel reports HE rates for the HE link: $rate" ;;
    *) log "the kernel reports no HE rate for the HE link, but: $rate" ;;
    esac
    wait_for 60 "the kernel's cost of $VHT_AP is the tables' cost of $rate" cost_follows_rate "$VHT_AP"
    vht_stop
}

# --- a radio on the bridge before it is up ---------------------------------
# Radio 7 (a Wi-Fi port of the store) joins the bridge as an access point
# that is down; hostapd starts it later. trelmo measures it once it is up,
# without a restart. Its station is radio 13.
LATE_AP=wlan7
LATE_STA=wlan13
scenario_late() {
    iw dev "$LATE_AP" set type __ap
    ip link set "$LATE_AP" master "$BRIDGE" || { fail "$LATE_AP cannot join $BRIDGE while down"; return; }
    wait_for 30 "trelmo tracks $LATE_AP while it is down" trelmo_has "adding interface $LATE_AP type=2"
    pid=$TRELMO_PID
    sleep 2
    cat >"$W/late.conf" <<EOF2
interface=$LATE_AP
bridge=$BRIDGE
driver=nl80211
ctrl_interface=$W/hostapd-late
ssid=trelmo-late
hw_mode=g
channel=6
ieee80211n=1
require_ht=1
supported_rates=60 90 120 180 240 360 480 540
basic_rates=60 120 240
EOF2
    hostapd -B -P "$W/hostapd-late.pid" -f "$LOGS/hostapd-late.log" "$W/late.conf" ||
        { fail "hostapd did not start $LATE_AP"; return; }
    station_conf "$W/late-sta.conf" trelmo-late
    sed -i 's/scan_freq=2412/scan_freq=2437/; s|/wpa$|/wpa-late|' "$W/late-sta.conf"
    wpa_supplicant -B -i "$LATE_STA" -c "$W/late-sta.conf" -f "$LOGS/wpa-$LATE_STA.log" ||
        { fail "no station on $LATE_STA"; return; }
    pin_mcs "$LATE_AP" 7
    traffic "$LATE_AP" "$(mac_of "$LATE_STA")" 900
    wait_for 90 "$LATE_STA is a station of $LATE_AP at MCS 7" rate_has "$LATE_AP" "MCS 7( |$)"
    wait_for 60 "$LATE_AP forwards" forwarding "$LATE_AP"
    wait_for 60 "the kernel's cost of $LATE_AP is the tables' cost of $(tx_bitrate "$LATE_AP")" \
        cost_follows_rate "$LATE_AP"
    check "trelmo was not restarted for it" [ "$TRELMO_PID" = "$pid" ]
    check "trelmo still runs" trelmo_running
}

# --- two stations on one access point -------------------------------------
# A second station (radio 6, without HT and VHT) joins the 5 GHz access point
# of the vht scenario, pinned again to 2 streams at VHT-MCS 9: the legacy
# station is sent to at 24 Mbit/s at most, far below the VHT one. trelmo
# measures the port on the faster station; when that one leaves, on the
# other, and publishes its cost.
SECOND_STA=wlan6
scenario_two() {
    {
        echo "ctrl_interface=$W/wpa-two"
        echo "network={"
        echo "    ssid=\"trelmo-vht\""
        echo "    key_mgmt=NONE"
        echo "    scan_freq=5180"
        echo "    disable_ht=1"
        echo "    disable_vht=1"
        echo "}"
    } >"$W/two.conf"
    wpa_supplicant -B -i "$SECOND_STA" -c "$W/two.conf" -f "$LOGS/wpa-$SECOND_STA.log" ||
        { fail "no second station"; return; }
    pin_vht 2:9
    fast=$(mac_of "$VHT_STA")
    slow=$(mac_of "$SECOND_STA")
    traffic "$VHT_AP" "$slow" 300
    traffic "$VHT_AP" "$fast" 300
    wait_for 90 "$SECOND_STA is a legacy station of $VHT_AP" two_rate_has "$slow" "^[0-9.]* MBit/s\$"
    wait_for 60 "$VHT_STA is sent to at VHT-MCS 9" two_rate_has "$fast" "VHT-MCS 9 "
    log "$VHT_AP sends to $VHT_STA at $(tx_bitrate "$VHT_AP" "$fast"), to $SECOND_STA at $(tx_bitrate "$VHT_AP" "$slow")"
    sleep 3
    check "trelmo samples the faster station's rate" two_sampled_is "$fast"
    wpa_cli -p "$W/wpa-vht" -i "$VHT_STA" disconnect >/dev/null
    wait_for 30 "$VHT_STA left $VHT_AP" two_gone "$fast"
    wait_for 60 "trelmo samples the other station's rate" two_sampled_is "$slow"
    want=$(cost_of_bitrate "$(tx_bitrate "$VHT_AP" "$slow")")
    wait_for 60 "a metric update '$VHT_AP (null) $want' for the station left" \
        bus_has " $VHT_AP (null) $want\$"
    wpa_cli -p "$W/wpa-two" -i "$SECOND_STA" disconnect >/dev/null
    wpa_cli -p "$W/wpa-vht" -i "$VHT_STA" reconnect >/dev/null
    wait_for 90 "$VHT_STA is back" two_rate_has "$fast" "MBit/s"
}
two_rate_has() { tx_bitrate "$VHT_AP" "$1" | grep -Eq "$2"; }
two_gone() { ! two_rate_has "$1" MBit; }

# The last rate trelmo sampled on $VHT_AP is the one iw shows for the station MAC.
two_sampled_is() { # MAC
    sampled=$(grep ": $VHT_AP metric phyrate: " "$LOGS/trelmo.log" | tail -n 1 | sed 's/.*phyrate: \([0-9]*\),.*/\1/')
    shown=$(tx_bitrate "$VHT_AP" "$1" | awk '{ print int($1 * 1000 + 0.5) }')
    [ -n "$sampled" ] && [ "$sampled" = "$shown" ]
}
