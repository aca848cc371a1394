// trelmo-vm-traffic IFNAME MAC FRAMES_PER_SECOND SECONDS
//
// Sends unicast Ethernet frames to MAC out of IFNAME for a while, so that a
// Wi-Fi link has data to carry and its rate control settles on a rate. The
// access point and the station of a test guest are in one kernel, where
// traffic between local addresses never reaches the radio; frames written
// to a packet socket do.
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The IEEE's ethertype for local experiments: no stack takes these frames.
constexpr uint16_t kEthertype = 0x88b5;
constexpr size_t kFrameSize = 1000;

bool parse_mac(const char *text, std::array<uint8_t, ETH_ALEN> &mac) {
    unsigned byte[ETH_ALEN];
    char end = 0;
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &byte[0], &byte[1], &byte[2], &byte[3],
                    &byte[4], &byte[5], &end) != ETH_ALEN)
        return false;
    for (size_t i = 0; i < ETH_ALEN; ++i)
        mac[i] = static_cast<uint8_t>(byte[i]);
    return true;
}

bool parse_count(const char *text, long low, long high, long *value) {
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

int usage() {
    std::fputs("usage: trelmo-vm-traffic IFNAME MAC FRAMES_PER_SECOND SECONDS\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::array<uint8_t, ETH_ALEN> dest{};
    long rate = 0;
    long seconds = 0;
    if (argc != 5 || !parse_mac(argv[2], dest) || !parse_count(argv[3], 1, 10000, &rate) ||
        !parse_count(argv[4], 1, 3600, &seconds))
        return usage();
    unsigned ifindex = if_nametoindex(argv[1]);
    if (ifindex == 0) {
        std::fprintf(stderr, "trelmo-vm-traffic: no interface %s\n", argv[1]);
        return 1;
    }
    unique_fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(kEthertype)));
    if (!fd) {
        std::perror("trelmo-vm-traffic: socket");
        return 1;
    }
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(kEthertype);
    to.sll_ifindex = static_cast<int>(ifindex);
    to.sll_halen = ETH_ALEN;
    std::memcpy(to.sll_addr, dest.data(), ETH_ALEN);

    std::array<char, kFrameSize> payload{};
    const long frames = rate * seconds;
    const long gap_ns = 1000000000L / rate;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long sent = 0; sent < frames; ++sent) {
        // A full queue or an interface going down is part of the tests: the
        // frame is dropped and the next one tried at its time.
        (void)::sendto(fd.get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
        next.tv_nsec += gap_ns;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    return 0;
}
