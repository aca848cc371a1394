// trelmo's status for Prometheus: the text exposition format, and the file
// the node exporter's textfile collector reads.
#include "tools/trelmoctl/trelmoctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "tools/replay/replay.h"

namespace trelmoctl {
namespace {

// Rates go out in bytes per second, Prometheus's base unit (its lint refuses
// bits): trelmo's Mbit/s and kbit/s divide by 8 exactly.
constexpr int64_t BYTES_PER_MBIT = 125000;
constexpr int64_t BYTES_PER_KBIT = 125;

// One metric family: its samples follow its HELP and TYPE lines, all
// together, as the format asks.
class family {
  public:
    family(std::string *out, const char *name, const char *type, const char *help)
        : out_(out), name_(name) {
        *out_ += replay::format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    void sample(const std::string &labels, int64_t value) {
        *out_ +=
            replay::format("%s{%s} %lld\n", name_, labels.c_str(), static_cast<long long>(value));
    }
    void sample(const std::string &labels, double value) {
        *out_ += replay::format("%s{%s} %.3f\n", name_, labels.c_str(), value);
    }

  private:
    std::string *out_;
    const char *name_;
};

std::string bridge_labels(const status &s) {
    return "bridge=\"" + label_value(s.bridge) + "\"";
}

std::string port_labels(const status &s, const port_status &p) {
    return bridge_labels(s) + ",port=\"" + label_value(p.name) + "\",type=\"" +
           label_value(p.type) + "\"";
}

// The daemon's own figures, one sample each.
void daemon_metrics(std::string *out, const status &s) {
    const std::string labels = bridge_labels(s);
    struct counter {
        const char *name;
        const char *help;
        uint64_t value;
    };
    const counter counters[] = {
        {"trelmo_cycles_total", "Sampling cycles run since trelmo started.", s.cycles},
        {"trelmo_updates_published_total", "Metric updates the bus took.", s.updates_published},
        {"trelmo_path_costs_set_total", "Path costs handed to the bridge.", s.costs_set},
        {"trelmo_bus_reconnects_total", "Times the bus came back after trelmo lost it.",
         s.bus_reconnects},
    };
    for (const counter &c : counters)
        family(out, c.name, "counter", c.help).sample(labels, static_cast<int64_t>(c.value));

    // Before the first cycle the age is that of trelmo's clock itself.
    const uint64_t age_ms = s.now_ms > s.last_cycle_ms ? s.now_ms - s.last_cycle_ms : 0;
    family(out, "trelmo_last_cycle_age_seconds", "gauge",
           "Time since the last sampling cycle started.")
        .sample(labels, static_cast<double>(age_ms) / 1000.0);
    family(out, "trelmo_sampling_interval_seconds", "gauge", "Sampling interval in force.")
        .sample(labels, static_cast<double>(s.interval_ms) / 1000.0);
    family(out, "trelmo_samples_window", "gauge", "Samples kept per port.")
        .sample(labels, int64_t{s.size});
    family(out, "trelmo_samples_minimum", "gauge", "Samples a port needs before a mean is formed.")
        .sample(labels, int64_t{s.minimum});
    family(out, "trelmo_ports_left_out", "gauge",
           "Ports the status answer had no room for, absent here.")
        .sample(labels, int64_t{s.left_out});
}

// One family over the ports; `value` gives a port's sample or none.
void port_family(std::string *out, const status &s, const char *name, const char *help,
                 const std::function<std::optional<int64_t>(const port_status &)> &value) {
    family f(out, name, "gauge", help);
    for (const port_status &p : s.ports) {
        if (auto v = value(p))
            f.sample(port_labels(s, p), *v);
    }
}

std::optional<int64_t> rate(int32_t value, int64_t unit) {
    if (value < 0)
        return std::nullopt;
    return int64_t{value} * unit;
}

// trelmo accepts no rates (0/0) until the ring holds its minimum and the
// means pass the hysteresis.
bool has_accepted(const port_status &p) {
    return p.accepted.udprate != 0 || p.accepted.phyrate != 0;
}

void port_metrics(std::string *out, const status &s) {
    using value = std::optional<int64_t>;
    port_family(
        out, s, "trelmo_port_path_cost",
        "STP path cost trelmo set on the port since it last came to forward.",
        [](const port_status &p) -> value { return p.cost ? value(*p.cost) : std::nullopt; });
    port_family(out, s, "trelmo_port_cost_set",
                "1 when the port's path cost counts as set (1 to 49999), else 0.",
                [](const port_status &p) -> value { return p.cost_set ? 1 : 0; });
    port_family(out, s, "trelmo_port_published_cost",
                "Cost of the port's last metric update on the bus.",
                [](const port_status &p) -> value {
                    return p.published_cost ? value(*p.published_cost) : std::nullopt;
                });
    port_family(out, s, "trelmo_port_stp_state",
                "STP state of the port: 0 disabled, 1 listening, 2 learning, 3 forwarding, "
                "4 blocking.",
                [](const port_status &p) -> value {
                    return p.stp_state ? value(*p.stp_state) : std::nullopt;
                });
    port_family(out, s, "trelmo_port_samples", "Samples held in the port's ring.",
                [](const port_status &p) -> value { return int64_t{p.samples}; });
    port_family(
        out, s, "trelmo_port_latest_udp_rate_bytes_per_second",
        "Expected UDP throughput of the port's newest sample.", [](const port_status &p) -> value {
            return p.newest.empty() ? std::nullopt : rate(p.newest.front().udprate, BYTES_PER_MBIT);
        });
    port_family(out, s, "trelmo_port_latest_phy_rate_bytes_per_second",
                "PHY rate of the port's newest sample.", [](const port_status &p) -> value {
                    return p.newest.empty() ? std::nullopt
                                            : rate(p.newest.front().phyrate, BYTES_PER_KBIT);
                });
    port_family(out, s, "trelmo_port_accepted_udp_rate_bytes_per_second",
                "Expected UDP throughput trelmo accepted after its filter and hysteresis.",
                [](const port_status &p) -> value {
                    return has_accepted(p) ? rate(p.accepted.udprate, BYTES_PER_MBIT)
                                           : std::nullopt;
                });
    port_family(out, s, "trelmo_port_accepted_phy_rate_bytes_per_second",
                "PHY rate trelmo accepted after its filter and hysteresis.",
                [](const port_status &p) -> value {
                    return has_accepted(p) ? rate(p.accepted.phyrate, BYTES_PER_KBIT)
                                           : std::nullopt;
                });
}

const char UP_HELP[] = "# HELP trelmo_up 1 when trelmo answered the status query, else 0.\n"
                       "# TYPE trelmo_up gauge\n";

} // namespace

std::string label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (c < ' ' || c > '~')
            out += '?';
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const status &s) {
    std::string out = std::string(UP_HELP) + "trelmo_up 1\n";
    daemon_metrics(&out, s);
    port_metrics(&out, s);
    return out;
}

std::string metrics_down_text() {
    return std::string(UP_HELP) + "trelmo_up 0\n";
}

std::string write_textfile(const std::string &dir, const std::string &text) {
    const std::string path = dir + "/" + METRICS_TEXTFILE;
    // The collector reads *.prom only: the temporary name is none of them.
    std::string temporary = dir + "/." + METRICS_TEXTFILE + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return temporary + ": " + std::strerror(errno);
    // Left behind by no failure below.
    auto failed = [&](const std::string &what) {
        std::string reason = what + ": " + std::strerror(errno);
        close(fd);
        unlink(temporary.c_str());
        return reason;
    };
    // The node exporter runs as a user of its own.
    if (fchmod(fd, 0644) != 0)
        return failed(temporary);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed(temporary);
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        std::string reason = temporary + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return reason;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        std::string reason = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return reason;
    }
    return "";
}

} // namespace trelmoctl
