// Traces from files: the CSV form and trelmo's own level-3 log.
#include "tools/replay/replay.h"

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <string_view>

#include "readers/udprate.h"

namespace replay {
namespace {

constexpr std::array<const char *, 5> TYPE_NAMES = {"ethernet", "wifi", "wds", "dwds", "other"};

std::vector<std::string_view> split(std::string_view line, char by) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(by, start);
        parts.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string where(const std::string &path, size_t line) {
    return path + ":" + std::to_string(line) + ": ";
}

// A port name goes into the output and into the engine as text: printable,
// no separators, at most an interface name's length.
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 15)
        return false;
    for (char c : name) {
        if (c <= ' ' || c > '~' || c == ',' || c == '/' || c == '"' || c == '<' || c == '>' ||
            c == '&' || c == '\'')
            return false;
    }
    return true;
}

// One CSV line: a reading, or (type "stp-state") a port's new STP state.
struct csv_line {
    uint64_t time = 0;
    std::optional<reading> r;
    std::optional<port_event> event;
};

std::optional<csv_line> parse_csv_line(std::string_view line, std::string *why) {
    auto fields = split(line, ',');
    if (fields.size() != 5) {
        *why = "expected 5 fields (time_ms,port,type,phyrate,phymode)";
        return std::nullopt;
    }
    auto t = number<uint64_t>(trim(fields[0]));
    if (!t) {
        *why = "time is not a number of milliseconds";
        return std::nullopt;
    }
    csv_line out;
    out.time = *t;
    std::string port(trim(fields[1]));
    if (!plain_name(port)) {
        *why = "port is not a plain interface name";
        return std::nullopt;
    }
    if (trim(fields[2]) == "stp-state") {
        auto state = number<int32_t>(trim(fields[3]));
        if (!state) {
            *why = "an stp-state line needs the state in the fourth field";
            return std::nullopt;
        }
        out.event = port_event{port_event::kind::stp, port, port_type::wifi, *state};
        return out;
    }
    reading r;
    r.port = std::move(port);
    auto type = port_type_from(std::string(trim(fields[2])));
    if (!type) {
        *why = "unknown port type";
        return std::nullopt;
    }
    r.type = *type;
    std::string_view phyrate = trim(fields[3]);
    if (!phyrate.empty()) {
        auto value = number<int32_t>(phyrate);
        if (!value || *value < 0) {
            *why = "phyrate is not a number of kbit/s";
            return std::nullopt;
        }
        if (*value > 0)
            r.phyrate = *value;
    }
    std::string_view mode = trim(fields[4]);
    auto phymode = mode.empty() ? std::optional<uint32_t>(0) : number<uint32_t>(mode);
    if (!phymode) {
        *why = "phymode is not a number";
        return std::nullopt;
    }
    r.phymode = *phymode;
    out.r = std::move(r);
    return out;
}

// One log line: "TIME:[PID:N]MODULE:LEVEL: MESSAGE (FUNCTION FILE:LINE)".
struct log_line {
    uint64_t time = 0;
    std::string_view message;
};

std::optional<log_line> parse_log_line(std::string_view line) {
    size_t colon = line.find(":[PID:");
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto time = number<uint64_t>(line.substr(0, colon));
    size_t close = line.find(']', colon);
    if (!time || close == std::string_view::npos)
        return std::nullopt;
    size_t module_end = line.find(':', close);
    size_t level_end =
        module_end == std::string_view::npos ? module_end : line.find(": ", module_end + 1);
    size_t tail = line.rfind(" (");
    if (level_end == std::string_view::npos || tail == std::string_view::npos ||
        tail < level_end + 2 || line.back() != ')')
        return std::nullopt;
    return log_line{*time, line.substr(level_end + 2, tail - level_end - 2)};
}

bool starts(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

class log_reader {
  public:
    void line(std::string_view text) {
        auto parsed = parse_log_line(text);
        if (!parsed)
            return;
        std::string_view m = parsed->message;
        if (m == "interfaces handle") {
            out_.cycles.push_back(cycle{parsed->time, std::move(pending_), {}});
            pending_.clear();
            return;
        }
        if (starts(m, "  name: ") && !out_.cycles.empty())
            return name_line(m.substr(8));
        if (size_t at = m.find(" metric phyrate: "); at != std::string_view::npos)
            return metric_line(m.substr(0, at), m.substr(at + 17));
        if (starts(m, "adding interface "))
            return adding_line(m.substr(17));
        if (starts(m, "can not add interface ")) {
            // The add that the line before announced did not happen.
            if (!pending_.empty() && pending_.back().what == port_event::kind::add)
                pending_.pop_back();
            return;
        }
        if (starts(m, "event dellink: "))
            return event(port_event::kind::remove, std::string(m.substr(15)));
        if (starts(m, "event stp_status: "))
            return event(port_event::kind::stp, std::string(m.substr(18)));
        if (starts(m, "reset stp cost for: '") && m.size() > 22 && m.back() == '\'')
            return reset_line(m.substr(21, m.size() - 22));
    }

    trace take() {
        out_.explicit_events = true;
        return std::move(out_);
    }

  private:
    void name_line(std::string_view rest) {
        size_t comma = rest.rfind(", type: ");
        if (comma == std::string_view::npos)
            return;
        auto type = number<uint32_t>(rest.substr(comma + 8));
        if (!type || *type < 1 || *type > 5)
            return;
        reading r;
        r.port = std::string(rest.substr(0, comma));
        r.type = static_cast<port_type>(*type);
        out_.cycles.back().readings.push_back(r);
    }

    void metric_line(std::string_view port, std::string_view rest) {
        if (out_.cycles.empty() || out_.cycles.back().readings.empty())
            return;
        reading &r = out_.cycles.back().readings.back();
        size_t comma = rest.find(", udprate: ");
        if (r.port != port || comma == std::string_view::npos)
            return;
        auto phyrate = number<int32_t>(rest.substr(0, comma));
        auto udprate = number<int32_t>(rest.substr(comma + 11));
        if (!phyrate || !udprate)
            return;
        r.phyrate = *phyrate;
        r.phymode = phymode_for(r.type, *phyrate, *udprate);
    }

    void adding_line(std::string_view rest) {
        size_t at = rest.rfind(" type=");
        if (at == std::string_view::npos)
            return;
        auto type = number<uint32_t>(rest.substr(at + 6));
        if (!type || *type < 1 || *type > 5)
            return;
        port_event e;
        e.what = port_event::kind::add;
        e.port = std::string(rest.substr(0, at));
        e.type = static_cast<port_type>(*type);
        pending_.push_back(e);
    }

    void event(port_event::kind what, std::string port) {
        port_event e;
        e.what = what;
        e.port = std::move(port);
        // The log names no state; forwarding unless a reset line follows.
        e.stp_state = 3;
        pending_.push_back(e);
    }

    void reset_line(std::string_view port) {
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            if (it->what == port_event::kind::stp && it->port == port) {
                it->stp_state = 4;
                return;
            }
        }
    }

    trace out_;
    std::vector<port_event> pending_;
};

} // namespace

std::string format(const char *fmt, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

uint32_t phymode_for(port_type type, int32_t phyrate, int32_t udprate) {
    if (udprate_lookup(udprate_table_11n.data(), udprate_table_11n.size(), phyrate) == udprate)
        return 3;
    if (type != port_type::wds ||
        udprate_lookup(udprate_table_11ac.data(), udprate_table_11ac.size(), phyrate) == udprate)
        return 7;
    return 8;
}

std::optional<port_type> port_type_from(const std::string &text) {
    for (size_t i = 0; i < TYPE_NAMES.size(); ++i) {
        if (text == TYPE_NAMES[i] || text == std::to_string(i + 1))
            return static_cast<port_type>(i + 1);
    }
    return std::nullopt;
}

const char *port_type_name(port_type type) {
    auto index = static_cast<size_t>(type) - 1;
    return index < TYPE_NAMES.size() ? TYPE_NAMES[index] : "other";
}

std::optional<trace> read_csv(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    trace out;
    // STP states wait for the next cycle with readings: a cycle of its own
    // would be one more sampling cycle.
    std::vector<port_event> pending;
    uint64_t last = 0;
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        std::string_view text = trim(line);
        if (text.empty() || text.front() == '#' || (number == 1 && starts(text, "time")))
            continue;
        std::string why;
        auto parsed = parse_csv_line(text, &why);
        if (!parsed) {
            *error = where(path, number) + why;
            return std::nullopt;
        }
        if (parsed->time < last) {
            *error = where(path, number) + "time goes backwards";
            return std::nullopt;
        }
        last = parsed->time;
        if (parsed->event) {
            pending.push_back(*parsed->event);
            continue;
        }
        if (out.cycles.empty() || parsed->time != out.cycles.back().time_ms || !pending.empty()) {
            out.cycles.push_back(cycle{parsed->time, std::move(pending), {}});
            pending.clear();
        }
        out.cycles.back().readings.push_back(*parsed->r);
    }
    return out;
}

std::optional<trace> read_log(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    log_reader reader;
    std::string line;
    while (std::getline(in, line))
        reader.line(line);
    trace out = reader.take();
    if (out.cycles.empty()) {
        *error = path + ": no sampling cycles (a log written with --debug-level 3 or 4 has them)";
        return std::nullopt;
    }
    return out;
}

trace resample(const trace &input, uint32_t interval_ms) {
    trace out;
    out.explicit_events = input.explicit_events;
    if (input.cycles.empty() || interval_ms == 0)
        return out;
    std::map<std::string, reading> latest;
    std::vector<std::string> order;
    std::vector<port_event> events;
    size_t next = 0;
    const uint64_t last = input.cycles.back().time_ms;
    for (uint64_t t = input.cycles.front().time_ms; t <= last; t += interval_ms) {
        for (; next < input.cycles.size() && input.cycles[next].time_ms <= t; ++next) {
            const cycle &c = input.cycles[next];
            for (const port_event &e : c.events) {
                events.push_back(e);
                if (e.what == port_event::kind::remove) {
                    latest.erase(e.port);
                    std::erase(order, e.port);
                }
            }
            for (const reading &r : c.readings) {
                if (latest.insert_or_assign(r.port, r).second)
                    order.push_back(r.port);
            }
        }
        cycle c{t, std::move(events), {}};
        events.clear();
        for (const std::string &port : order)
            c.readings.push_back(latest[port]);
        out.cycles.push_back(std::move(c));
    }
    return out;
}

std::string csv_header() {
    return "time_ms,port,type,phyrate,phymode\n";
}

std::string csv_stp_row(uint64_t time_ms, const std::string &port, int32_t state) {
    return std::to_string(time_ms) + "," + port + ",stp-state," + std::to_string(state) + ",\n";
}

std::string csv_row(uint64_t time_ms, const reading &r) {
    return std::to_string(time_ms) + "," + r.port + "," + port_type_name(r.type) + "," +
           (r.phyrate ? std::to_string(*r.phyrate) : std::string()) + "," +
           std::to_string(r.phymode) + "\n";
}

std::optional<settings> parse_settings(const std::string &text, settings base, std::string *error) {
    base.label = text;
    for (std::string_view item : split(text, ',')) {
        size_t eq = item.find('=');
        auto value =
            eq == std::string_view::npos ? std::nullopt : number<uint32_t>(item.substr(eq + 1));
        std::string_view key = item.substr(0, eq);
        if (!value || (key != "size" && key != "minimum")) {
            *error = "bad setting \"" + std::string(item) + "\" (expected size=N or minimum=N)";
            return std::nullopt;
        }
        (key == "size" ? base.size : base.minimum) = *value;
    }
    return base;
}

} // namespace replay
