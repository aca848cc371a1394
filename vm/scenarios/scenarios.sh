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
