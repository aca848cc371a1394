# shellcheck shell=sh
# Shared by the scenarios, sourced by vm/scenarios/run inside the guest.
# The guest's own /tmp holds the running system; $RESULTS is the share the
# host reads back. Every wait is bounded in time.

W=/tmp/trelmo-vm
LOGS=$RESULTS/logs
BRIDGE="br-lan"
AP=wlan0        # the access point of radio 0: a Wi-Fi port of the store
STA=wlan1       # a station of $AP on radio 1
BACKHAUL=dwds0  # a second BSS of radio 0 for 4-address stations (wds_sta)
STA4=wlan2      # a 4-address station of $BACKHAUL on radio 2
failures=0
# Radio N of the module is phyN with its first interface wlanN: 0 to 2 the
# access point and its stations, the others for the scenarios that need more.
RADIOS=14

log() { echo "$(date +%H:%M:%S) $*"; }
# shellcheck disable=SC2154 # run sets $scenario for each scenario
pass() { log "PASS $*"; echo "PASS $scenario: $*" >>"$RESULTS/summary"; }
fail() {
    log "FAIL $*"
    echo "FAIL $scenario: $*" >>"$RESULTS/summary"
    failures=$((failures + 1))
}

# wait_for SECONDS DESCRIPTION COMMAND...: COMMAND about every half second
# until it succeeds (PASS) or the time is up (FAIL). Status 0 on success.
wait_for() {
    seconds=$1
    deadline=$(($(date +%s) + seconds))
    what=$2
    shift 2
    while :; do
        if "$@" >/dev/null 2>&1; then
            pass "$what"
            return 0
        fi
        [ "$(date +%s)" -lt "$deadline" ] || break
        sleep 0.5
    done
    fail "$what (not within $seconds s)"
    return 1
}

check() { # DESCRIPTION COMMAND...
    what=$1
    shift
    if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}

# --- the kernel's state --------------------------------------------------

port_state() { cat "/sys/class/net/$BRIDGE/brif/$1/state" 2>/dev/null; }
port_cost() { cat "/sys/class/net/$BRIDGE/brif/$1/path_cost" 2>/dev/null; }
is_port() { [ -e "/sys/class/net/$BRIDGE/brif/$1" ]; }
not_port() { ! is_port "$1"; }
forwarding() { [ "$(port_state "$1")" = 3 ]; }
cost_is() { [ "$(port_cost "$1")" = "$2" ]; }
mac_of() { cat "/sys/class/net/$1/address"; }

# The transmit bitrate towards the one station of an interface, as iw says
# it: "130.0 MBit/s MCS 15" (empty when there is none).
tx_bitrate() { # IFNAME [MAC]
    if [ $# -gt 1 ]; then
        iw dev "$1" station get "$2" 2>/dev/null
    else
        iw dev "$1" station dump 2>/dev/null
    fi | sed -n 's/^[[:space:]]*tx bitrate:[[:space:]]*//p' | head -n 1
}
rate_has() { tx_bitrate "$1" | grep -Eq "$2"; }

# The path cost that trelmo's tables give for an iw bitrate: the floor row
# of the PHY rate, then 50000 / (udprate / 20 + 1). The table is the one
# the Wi-Fi and DWDS readers take for the rate's mode: 802.11ac for VHT and
# HE rates, 802.11n for HT and legacy ones (the WDS reader takes 802.11ax
# for HE; no HE rate has been seen on these radios). Empty when the table
# has no rate.
cost_of_bitrate() { # "130.0 MBit/s MCS 15"
    echo "$1" | awk '
    BEGIN {
        n11n = "0 0 6000 5 13000 11 13500 11 19500 16 26000 21 27000 22 39000 32 " \
               "40500 33 52000 42 54000 44 58500 47 65000 51 78000 61 81000 63 " \
               "104000 77 108000 82 117000 88 121500 91 130000 94 135000 98 " \
               "156000 110 162000 115 175500 120 195000 132 216000 147 243000 156 " \
               "270000 166 324000 189 364500 204 405000 221 9999999 221"
        n11ac = "0 0 6000 6 13000 12 19500 18 26000 25 32500 31 39000 37 45500 43 " \
                "52000 50 58500 56 65000 62 71500 68 78000 74 84500 80 91000 86 " \
                "97500 92 104000 98 117000 109 130000 121 143000 133 156000 144 " \
                "169000 155 182000 167 195000 178 208000 189 221000 200 234000 211 " \
                "247000 221 260000 232 286000 253 312000 274 338000 294 364000 314 " \
                "390000 333 416000 353 442000 372 468000 390 494000 408 520000 426 " \
                "546000 444 572000 461 598000 478 624000 495 650000 511 676000 527 " \
                "702000 543 754000 574 806000 604 858000 633 910000 661 962000 688 " \
                "1014000 714 1066000 739 1118000 764 1170000 788 1300000 843 " \
                "1404000 885 1560000 942 1733000 999 9999999 999"
    }
    {
        n = split(($0 ~ /(VHT|HE)-MCS/) ? n11ac : n11n, t, " ")
        rows = n / 2
        kbps = int($1 * 1000 + 0.5)
        udp = 0
        for (i = 1; i < rows; i++)
            if (t[2 * i - 1] <= kbps && kbps < t[2 * i + 1])
                udp = t[2 * i]
        if (udp > 0)
            print int(50000 / (int(udp / 20) + 1))
    }'
}

# The port's kernel cost equals the tables' cost of its station's rate now.
cost_follows_rate() { # PORT
    want=$(cost_of_bitrate "$(tx_bitrate "$1")")
    [ -n "$want" ] && [ "$(port_cost "$1")" = "$want" ]
}

# For a rate that wanders (an AP_VLAN takes no rate mask, and the last
# frame's rate is now and then one that rate control probes), a reading of
# iw cannot be matched to trelmo's. The rate is the one trelmo read from the
# kernel in the cycle in which it set the cost, as its log says ("PORT
# metric phyrate: P" before "PORT ... set stp cost (N)"): the kernel's cost
# must be N, and N the tables' cost of P.
sampled_rate_and_cost() { # PORT [LOG]: prints "P N" of the last cost set
    awk -v port="$1" '
        index($0, ": " port " metric phyrate: ") {
            split($0, a, "phyrate: ")
            split(a[2], b, ",")
            rate = b[1]
        }
        index($0, ": " port " ") && index($0, "! set stp cost (") {
            split($0, a, "set stp cost [(]")
            split(a[2], b, ")")
            cost = b[1]
            set_rate = rate
        }
        END { if (cost != "") print set_rate, cost }' "${2:-$LOGS/trelmo.log}"
}
cost_follows_sampled_rate() { # PORT
    # shellcheck disable=SC2046 # the rate and the cost, two words
    set -- "$1" $(sampled_rate_and_cost "$1")
    [ $# -eq 3 ] || return 1
    want=$(cost_of_bitrate "$(awk -v kbps="$2" 'BEGIN { printf "%.1f", kbps / 1000 }')")
    [ "$3" = "$want" ] && [ "$(port_cost "$1")" = "$want" ]
}

# --- what was seen on the bus and in trelmo's log ------------------------

bus_count() { grep -c -- "$1" "$LOGS/bus.log" 2>/dev/null || true; }
bus_has() { grep -q -- "$1" "$LOGS/bus.log"; }
trelmo_count() { grep -c -- "$1" "$LOGS/trelmo.log" 2>/dev/null || true; }
trelmo_has() { grep -q -- "$1" "$LOGS/trelmo.log"; }
bus_more_than() { [ "$(bus_count "$1")" -gt "$2" ]; }
trelmo_more_than() { [ "$(trelmo_count "$1")" -gt "$2" ]; }
trelmo_running() { kill -0 "$TRELMO_PID" 2>/dev/null; }

# --- the system ----------------------------------------------------------

# Traffic towards a station, so that rate control settles on a rate; it
# runs for at most SECONDS.
traffic() { # IFNAME MAC SECONDS
    "$BUILD/vm/trelmo-vm-traffic" "$1" "$2" 200 "$3" >/dev/null 2>&1 &
    echo $! >>"$W/pids"
}

pin_mcs() { iw dev "$1" set bitrates legacy-2.4 6 12 24 ht-mcs-2.4 "$2"; }

hostapd_conf() { # FILE: the HT access point and the 4-address backhaul BSS
    cat >"$1" <<EOF
interface=$AP
bridge=$BRIDGE
driver=nl80211
ctrl_interface=$W/hostapd
ssid=trelmo-front
hw_mode=g
channel=1
ieee80211n=1
ht_capab=[HT40+]
require_ht=1
supported_rates=60 90 120 180 240 360 480 540
basic_rates=60 120 240
bss=$BACKHAUL
ssid=trelmo-back
wds_sta=1
wds_bridge=$BRIDGE
EOF
}

station_conf() { # FILE SSID [NETWORK-LINE...]
    file=$1
    ssid=$2
    shift 2
    {
        echo "ctrl_interface=$W/wpa"
        echo "network={"
        echo "    ssid=\"$ssid\""
        echo "    key_mgmt=NONE"
        echo "    scan_freq=2412"
        for line in "$@"; do echo "    $line"; done
        echo "}"
    } >"$file"
}

start_hostapd() { # CONF
    hostapd -B -P "$W/hostapd.pid" -f "$LOGS/hostapd.log" "$1"
}
stop_hostapd() {
    kill "$(cat "$W/hostapd.pid")" 2>/dev/null
    i=0
    while [ $i -lt 20 ] && kill -0 "$(cat "$W/hostapd.pid")" 2>/dev/null; do
        sleep 0.25
        i=$((i + 1))
    done
}
hostapd_cli_do() { hostapd_cli -p "$W/hostapd" -i "$AP" "$@"; }
wpa_cli_do() { wpa_cli -p "$W/wpa" -i "$1" "$2"; }

setup() {
    mkdir -p "$W/hostapd" "$LOGS"
    : >"$W/pids"
    modprobe mac80211_hwsim radios=$RADIOS && modprobe bridge || return 1
    busybox brctl addbr "$BRIDGE"
    # The kernel's spanning tree, with its shortest forward delay (2 s).
    echo 1 >"/sys/class/net/$BRIDGE/bridge/stp_state"
    echo 200 >"/sys/class/net/$BRIDGE/bridge/forward_delay"
    ip link set "$BRIDGE" up

    cat >"$W/store.json" <<EOF
{"Device":{"Bridging":{"Bridge":[{"X_OSTRIVEL_InterfaceName":"$BRIDGE"}]},
           "WiFi":{"Radio":[{"Name":"$AP"},{"Name":"wlan4"},{"Name":"wlan7"}]}},
 "trelmo":{"options":{"samples":{"interval":"$INTERVAL_MS","size":"31","minimum":"11"}}}}
EOF
    export TOVIX_SOCKET=$W/tovix.sock PRAVIK_STORE=$W/store.json
    "$BUILD/platform/tovix/tovixd" --socket "$TOVIX_SOCKET" 2>"$LOGS/tovixd.log" &
    echo $! >>"$W/pids"
    i=0
    while [ $i -lt 40 ] && [ ! -S "$TOVIX_SOCKET" ]; do sleep 0.25; i=$((i + 1)); done
    "$BUILD/platform/tovix/tovix" listen com.ostrivel.wireless-event.link \
        com.ostrivel.trelmo.metric.update >"$LOGS/bus.log" 2>&1 &
    echo $! >>"$W/pids"
    "$BUILD/platform/eventd/wireless-eventd" -v 2>"$LOGS/eventd.log" &
    echo $! >>"$W/pids"
    i=0
    while [ $i -lt 40 ] && ! grep -q . "$LOGS/eventd.log" 2>/dev/null; do sleep 0.25; i=$((i + 1)); done
    sleep 1
    QUENSTAL_WIRELESS=linux QUENSTAL_ROUTING=linux "$BUILD/daemon/trelmo" --debug-level 3 \
        2>"$LOGS/trelmo.log" &
    TRELMO_PID=$!

    hostapd_conf "$W/hostapd.conf"
    start_hostapd "$W/hostapd.conf" || return 1
    station_conf "$W/front.conf" trelmo-front
    station_conf "$W/back.conf" trelmo-back
    wpa_supplicant -B -i "$STA" -c "$W/front.conf" -f "$LOGS/wpa-$STA.log" || return 1
    iw dev "$STA4" set 4addr on
    wpa_supplicant -B -i "$STA4" -c "$W/back.conf" -f "$LOGS/wpa-$STA4.log" || return 1
}

# Ends what setup started, trelmo last by SIGTERM with its exit status.
teardown() {
    # shellcheck disable=SC2013 # one pid a word
    for pid in $(cat "$W/pids"); do kill "$pid" 2>/dev/null; done
    killall wpa_supplicant hostapd 2>/dev/null
    kill -TERM "$TRELMO_PID" 2>/dev/null
    wait "$TRELMO_PID"
    echo "trelmo exit status $?" >>"$LOGS/trelmo.log"
}

# --- nodes: a device of its own in a network namespace --------------------
# Each node has a bridge running the kernel's spanning tree, its own bus,
# store, wireless-eventd and trelmo, and the simulated radios moved into it
# (iw phy PHY set netns). The radios of every namespace share one medium.
# Needs ip netns (iproute2): the x86-64 guest, which runs the host's root.

has_netns() { ip netns list >/dev/null 2>&1; }
nexec() { ns=$1; shift; ip netns exec "$ns" "$@"; }


node_port_cost() { nexec "$1" cat "/sys/class/net/$2/brport/path_cost" 2>/dev/null; }
node_port_state() { nexec "$1" cat "/sys/class/net/$2/brport/state" 2>/dev/null; }
node_is_port() { [ -n "$(node_port_state "$1" "$2")" ]; }
node_forwarding() { [ "$(node_port_state "$1" "$2")" = 3 ]; }
node_log() { echo "$LOGS/$1"; }

# node_start NS BRIDGE PRIORITY [SETTINGS-JSON]: the bridge and the programs;
# SETTINGS-JSON goes into the store's "trelmo":{"options":{...}} beside the
# samples. trelmo is started by node_trelmo, once the links carry traffic.
node_start() {
    ns=$1
    br=$2
    priority=$3
    settings=${4:-}
    d=$W/$ns
    mkdir -p "$d" "$LOGS/$ns"
    ip netns add "$ns" || return 1
    nexec "$ns" ip link set lo up
    nexec "$ns" ip link add "$br" type bridge stp_state 1 priority "$priority" || return 1
    nexec "$ns" sh -c "echo 200 >/sys/class/net/$br/bridge/forward_delay"
    nexec "$ns" ip link set "$br" up
    [ -n "$settings" ] && settings=",$settings"
    cat >"$d/store.json" <<EOT
{"Device":{"Bridging":{"Bridge":[{"X_OSTRIVEL_InterfaceName":"$br"}]}},
 "trelmo":{"options":{"samples":{"interval":"$INTERVAL_MS","size":"31","minimum":"5"}$settings}}}
EOT
    nexec "$ns" env TOVIX_SOCKET="$d/tovix.sock" "$BUILD/platform/tovix/tovixd" \
        --socket "$d/tovix.sock" 2>"$LOGS/$ns/tovixd.log" &
    echo $! >>"$W/pids"
    i=0
    while [ $i -lt 40 ] && [ ! -S "$d/tovix.sock" ]; do sleep 0.25; i=$((i + 1)); done
    nexec "$ns" env TOVIX_SOCKET="$d/tovix.sock" "$BUILD/platform/tovix/tovix" listen \
        com.ostrivel.wireless-event.link com.ostrivel.trelmo.metric.update >"$LOGS/$ns/bus.log" 2>&1 &
    echo $! >>"$W/pids"
    nexec "$ns" env TOVIX_SOCKET="$d/tovix.sock" PRAVIK_STORE="$d/store.json" \
        "$BUILD/platform/eventd/wireless-eventd" -v 2>"$LOGS/$ns/eventd.log" &
    echo $! >>"$W/pids"
    # trelmo's start-up query needs the service on the bus: as in setup.
    i=0
    while [ $i -lt 40 ] && ! grep -q . "$LOGS/$ns/eventd.log" 2>/dev/null; do
        sleep 0.25
        i=$((i + 1))
    done
    sleep 1
}

# A loaded host can leave the node's bus or service not ready for trelmo's
# start-up steps, which it does not retry: it is started again (its log
# moved aside) when it ends within its first seconds, up to five times.
node_trelmo() { # NS
    d=$W/$1
    for attempt in 1 2 3 4 5; do
        nexec "$1" env TOVIX_SOCKET="$d/tovix.sock" PRAVIK_STORE="$d/store.json" \
            QUENSTAL_WIRELESS=linux QUENSTAL_ROUTING=linux "$BUILD/daemon/trelmo" --debug-level 3 \
            2>"$LOGS/$1/trelmo.log" &
        pid=$!
        sleep 3
        if kill -0 "$pid" 2>/dev/null; then
            echo "$pid" >"$d/trelmo.pid"
            echo "$pid" >>"$W/pids"
            return 0
        fi
        mv "$LOGS/$1/trelmo.log" "$LOGS/$1/trelmo-start-$attempt.log"
        log "$1: trelmo ended at start-up (attempt $attempt), started again"
    done
    return 1
}
node_trelmo_has() { grep -q -- "$2" "$LOGS/$1/trelmo.log"; }
node_trelmo_count() { grep -c -- "$2" "$LOGS/$1/trelmo.log" 2>/dev/null || true; }
node_bus_has() { grep -q -- "$2" "$LOGS/$1/bus.log"; }
node_trelmo_lacks() { ! node_trelmo_has "$1" "$2"; }
node_trelmo_more_than() { [ "$(node_trelmo_count "$1" "$2")" -gt "$3" ]; }

# node_radio NS N: radio N into the namespace.
node_radio() { iw phy "phy$2" set netns name "$1"; }

# node_backhaul NS N NAME SSID BRIDGE CHANNEL: radio N as a BSS NAME (a name
# beginning with dwds) for 4-address stations, whose interfaces hostapd puts
# on BRIDGE (wds_sta); the BSS itself is no port.
node_backhaul() {
    ns=$1
    radio=$2
    name=$3
    d=$W/$ns
    mkdir -p "$d/hostapd-$name"
    nexec "$ns" ip link set "wlan$radio" name "$name" || return 1
    cat >"$d/hostapd-$name.conf" <<EOT
interface=$name
driver=nl80211
ctrl_interface=$d/hostapd-$name
ssid=$4
hw_mode=g
channel=$6
ieee80211n=1
require_ht=1
supported_rates=60 90 120 180 240 360 480 540
basic_rates=60 120 240
wds_sta=1
wds_bridge=$5
EOT
    nexec "$ns" hostapd -B -P "$d/hostapd-$name.pid" -f "$LOGS/$ns/hostapd-$name.log" \
        "$d/hostapd-$name.conf"
}

# node_uplink NS N NAME SSID BRIDGE CHANNEL: on radio N a managed interface
# NAME in 4-address mode on BRIDGE, associated with SSID by wpa_supplicant.
# wpa_supplicant's -b only listens on the bridge; the port is added here.
# (Its disable_ht40 and disable_sgi make the association drop again and
# again when the access point has a 40 MHz channel, and a station offering
# one MCS alone (ht_mcs) is sent to at MCS 0.)
node_uplink() {
    ns=$1
    radio=$2
    name=$3
    d=$W/$ns
    nexec "$ns" iw phy "phy$radio" interface add "$name" type managed 4addr on || return 1
    nexec "$ns" ip link set "wlan$radio" down
    freq=$(awk -v c="$6" 'BEGIN { print 2407 + 5 * c }')
    cat >"$d/wpa-$name.conf" <<EOT
ctrl_interface=$d/wpa-$name
network={
    ssid="$4"
    key_mgmt=NONE
    scan_freq=$freq
}
EOT
    nexec "$ns" ip link set "$name" master "$5" || return 1
    nexec "$ns" wpa_supplicant -B -i "$name" -b "$5" -c "$d/wpa-$name.conf" \
        -f "$LOGS/$ns/wpa-$name.log" || return 1
}
node_wpa_cli() { nexec "$1" wpa_cli -p "$W/$1/wpa-$2" -i "$2" "$3"; }
node_pin() { # NS IFNAME MCS
    nexec "$1" iw dev "$2" set bitrates legacy-2.4 6 12 24 ht-mcs-2.4 "$3" lgi-2.4
}
node_associated() { nexec "$1" iw dev "$2" link 2>/dev/null | grep -q "^Connected"; }
node_not_associated() { ! node_associated "$1" "$2"; }
node_sends_mcs() { node_tx_bitrate "$1" "$2" | grep -Eq "MCS $3( |\$)"; }
node_bssid() { nexec "$1" iw dev "$2" link 2>/dev/null | sed -n 's/^Connected to \([0-9a-f:]*\).*/\1/p'; }
node_mac() { nexec "$1" cat "/sys/class/net/$2/address"; }
# The 4-address interface hostapd made on NS for the station of MAC.
node_vlan_of() { # NS BSS MAC
    for v in $(nexec "$1" ls /sys/class/net); do
        case "$v" in "$2".sta*) ;; *) continue ;; esac
        nexec "$1" iw dev "$v" station dump 2>/dev/null | grep -qi "^Station $3" && echo "$v"
    done
}
node_traffic() { # NS IFNAME MAC SECONDS
    nexec "$1" "$BUILD/vm/trelmo-vm-traffic" "$2" "$3" 200 "$4" >/dev/null 2>&1 &
    echo $! >>"$W/pids"
}
node_tx_bitrate() { # NS IFNAME
    nexec "$1" iw dev "$2" station dump 2>/dev/null |
        sed -n 's/^[[:space:]]*tx bitrate:[[:space:]]*//p' | head -n 1
}
# The root's 4-address interface for the station of MAC.
node_vlan_of_root() { # MAC
    for p in "/sys/class/net/$BRIDGE/brif/$BACKHAUL".sta*; do
        v=${p##*/}
        iw dev "$v" station dump 2>/dev/null | grep -qi "^Station $1" && echo "$v"
    done
}
root_end_present() { [ -n "$(node_vlan_of_root "$1")" ]; }
# The kernel's cost of PORT on NS is the tables' cost of the rate trelmo
# sampled when it last set it (see cost_follows_sampled_rate).
node_cost_follows_sampled_rate() { # NS PORT
    # shellcheck disable=SC2046 # two words, or none
    set -- "$1" "$2" $(sampled_rate_and_cost "$2" "$LOGS/$1/trelmo.log")
    [ $# -eq 4 ] || return 1
    want=$(cost_of_bitrate "$(awk -v kbps="$3" 'BEGIN { printf "%.1f", kbps / 1000 }')")
    [ "$4" = "$want" ] && [ "$(node_port_cost "$1" "$2")" = "$want" ]
}
node_cost_follows_rate() { # NS PORT
    want=$(cost_of_bitrate "$(node_tx_bitrate "$1" "$2")")
    [ -n "$want" ] && [ "$(node_port_cost "$1" "$2")" = "$want" ]
}

# The bridge's root port by name ("" for the root bridge) and its root path cost.
node_root_port() { # NS BRIDGE
    no=$(nexec "$1" cat "/sys/class/net/$2/bridge/root_port")
    [ "$no" = 0 ] && return 0
    for p in $(nexec "$1" ls "/sys/class/net/$2/brif"); do
        [ "$(($(nexec "$1" cat "/sys/class/net/$2/brif/$p/port_no")))" = "$no" ] && echo "$p"
    done
}
node_root_path_cost() { nexec "$1" cat "/sys/class/net/$2/bridge/root_path_cost"; }
