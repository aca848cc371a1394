// Traces from files: the CSV form and trelmo's own level-3 log.
#include "tools/replay/replay.h"

#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readers/udprate.h"

namespace replay {
namespace {

// The order matters: a name's index plus one is its `port_type` value and its number in the log,
// so ethernet is 1 and other is 5.
constexpr std::array<const char *, 5> TYPE_NAMES = {"ethernet", "wifi", "wds", "dwds", "other"};

// Empty parts are kept, and even an empty line gives one part: "a,,b" gives "a", "" and "b". The
// views point into `line`, which has to outlive them.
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

// A carriage return is cut only at the end, where a file with CRLF line ends leaves one.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Takes the text only if all of it is the number. An empty text, a leading blank or plus sign,
// "12x" and a value too large for T give nullopt, and so does a minus sign for an unsigned T.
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

// A port name as the kernel takes it: 1 to 15 bytes, not "." or "..", no
// '/', ':' or white space. Other bytes, control bytes too, are legal; the
// outputs escape them.
bool interface_name(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name) {
        // The range from '\t' to '\r' also covers line feed, vertical tab and form feed.
        if (c == '\0' || c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r'))
            return false;
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The fields of one CSV record (RFC 4180). A field in quotes is taken as
// it stands, with "" for a quote, \\ for a backslash and \xHH for a byte;
// one without is trimmed of blanks. nullopt with *why for a malformed one.
std::optional<std::vector<std::string>> csv_fields(std::string_view record, std::string *why) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        std::string field;
        // Looks past blanks for a quote without moving `at`. If there is no quote, the field is
        // read from `at` and trim removes the blanks.
        size_t lead = at;
        while (lead < record.size() && (record[lead] == ' ' || record[lead] == '\t'))
            ++lead;
        if (lead < record.size() && record[lead] == '"') {
            at = lead + 1;
            for (;;) {
                if (at >= record.size()) {
                    *why = "a quoted field does not end";
                    return std::nullopt;
                }
                char c = record[at++];
                if (c == '"') {
                    // A doubled quote stands for one quote and the field goes on; a single one
                    // ends it.
                    if (at < record.size() && record[at] == '"') {
                        field += '"';
                        ++at;
                        continue;
                    }
                    break;
                }
                if (c == '\\') {
                    if (at < record.size() && record[at] == '\\') {
                        field += '\\';
                        ++at;
                        continue;
                    }
                    // `at` stands on the x, so both digits must lie within the record before they
                    // are read. For \x41 they give 4 * 16 + 1 = 65, and `at` moves on by three.
                    int high = at + 2 < record.size() && record[at] == 'x'
                                   ? hex_digit(record[at + 1])
                                   : -1;
                    // The second digit is looked at only when the first was good; otherwise the
                    // index could lie past the end.
                    int low = high < 0 ? -1 : hex_digit(record[at + 2]);
                    if (low < 0) {
                        *why = "a quoted field holds a backslash that is no \\\\ or \\xHH";
                        return std::nullopt;
                    }
                    field += static_cast<char>(high * 16 + low);
                    at += 3;
                    continue;
                }
                field += c;
            }
            while (at < record.size() &&
                   (record[at] == ' ' || record[at] == '\t' || record[at] == '\r'))
                ++at;
            if (at < record.size() && record[at] != ',') {
                *why = "text after a quoted field";
                return std::nullopt;
            }
        } else {
            // Quotes and backslashes inside an unquoted field are ordinary characters; only a
            // comma ends it.
            size_t end = record.find(',', at);
            field = std::string(
                trim(record.substr(at, end == std::string_view::npos ? end : end - at)));
            at = end == std::string_view::npos ? record.size() : end;
        }
        fields.push_back(std::move(field));
        // The end is tested before the comma is stepped over, so a comma at the very end still
        // yields one more, empty field: "a," has two.
        if (at >= record.size())
            return fields;
        ++at; // the comma
    }
}

// Reads one CSV record, which a quoted field may carry over several lines;
// *lines counts the lines it took. False at the end of the input.
bool read_record(std::istream &in, std::string *record, size_t *lines) {
    *lines = 0;
    record->clear();
    std::string line;
    bool quoted = false;
    while (std::getline(in, line)) {
        ++*lines;
        // getline removes the line feed, but inside a quoted field it is part of the value and has
        // to be put back.
        if (!record->empty())
            *record += '\n';
        *record += line;
        // Whether the record goes on depends on the number of quotes being odd. A doubled quote
        // flips the state twice and so leaves it as it was.
        for (char c : line) {
            if (c == '"')
                quoted = !quoted;
        }
        if (!quoted)
            return true;
    }
    // An open quote at the end of the input still returns what was read, so that csv_fields can
    // report it instead of the record vanishing.
    return *lines > 0;
}

// One CSV line: a reading, or (type "stp-state") a port's new STP state,
// or a row of version 2 that names its kind.
struct csv_line {
    // Exactly one of `r`, `event` and `kind` is filled by parse_csv_line. `first` and `second` are
    // the fourth and fifth field of a row with a kind, not yet checked.
    uint64_t time = 0;
    std::optional<reading> r;
    std::optional<port_event> event;
    std::string kind; // version 2: setting, start, cycle, join, leave, ring, state
    std::string port;
    std::string first;
    std::string second;
};

constexpr std::array<std::string_view, 8> ROW_KINDS = {"setting", "start", "cycle", "join",
                                                       "leave",   "again", "ring",  "state"};

std::optional<csv_line> parse_csv_line(std::string_view line, int version, std::string *why) {
    auto parsed = csv_fields(line, why);
    if (!parsed)
        return std::nullopt;
    std::vector<std::string> &fields = *parsed;
    if (fields.size() != 5) {
        *why = "expected 5 fields (time_ms,port,type,phyrate,phymode)";
        return std::nullopt;
    }
    auto t = number<uint64_t>(fields[0]);
    if (!t) {
        *why = "time is not a number of milliseconds";
        return std::nullopt;
    }
    csv_line out;
    out.time = *t;
    const std::string &kind = fields[2];
    // In version 1 these words are not special: they fall through to the port type and are refused
    // there.
    const bool named =
        version >= 2 && std::find(ROW_KINDS.begin(), ROW_KINDS.end(), kind) != ROW_KINDS.end();
    // These three rows concern the whole trace, so a port in them is an error, while the other
    // rows must have a valid one.
    const bool portless = named && (kind == "setting" || kind == "start" || kind == "cycle");
    std::string port = fields[1];
    if (portless ? !port.empty() : !interface_name(port)) {
        *why = portless ? "a " + kind + " row has no port" : "port is not an interface name";
        return std::nullopt;
    }
    if (named) {
        out.kind = kind;
        out.port = std::move(port);
        // The meaning of the two values depends on the kind, so they are passed on as text for
        // csv_v2 to check.
        out.first = fields[3];
        out.second = fields[4];
        return out;
    }
    if (kind == "stp-state") {
        auto state = number<int32_t>(fields[3]);
        if (!state) {
            *why = "an stp-state line needs the state in the fourth field";
            return std::nullopt;
        }
        out.event = port_event{port_event::kind::stp, port, port_type::wifi, *state, false, {}};
        return out;
    }
    reading r;
    r.port = std::move(port);
    auto type = port_type_from(kind);
    if (!type) {
        *why = "unknown port type";
        return std::nullopt;
    }
    r.type = *type;
    const std::string &phyrate = fields[3];
    // An empty field and a 0 both leave the rate unset; a negative number makes the line invalid.
    if (!phyrate.empty()) {
        auto value = number<int32_t>(phyrate);
        if (!value || *value < 0) {
            *why = "phyrate is not a number of kbit/s";
            return std::nullopt;
        }
        if (*value > 0)
            r.phyrate = *value;
    }
    const std::string &mode = fields[4];
    // An empty mode is read as 0, but text that is not a number is an error.
    auto phymode = mode.empty() ? std::optional<uint32_t>(0) : number<uint32_t>(mode);
    if (!phymode) {
        *why = "phymode is not a number";
        return std::nullopt;
    }
    r.phymode = *phymode;
    out.r = std::move(r);
    return out;
}

// Numbers separated by blanks, exactly `count` of them.
template <class T, size_t N>
bool numbers_into(std::string_view text, std::array<T, N> &out) {
    // On failure the entries before the bad one have already been overwritten, so the caller must
    // discard `out`.
    size_t at = 0;
    for (size_t i = 0; i < N; ++i) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        // Without another blank `find` gives npos, and the minimum turns that into the end of the
        // text. If numbers run out, the piece is empty and number refuses it.
        size_t end = std::min(text.find(' ', at), text.size());
        auto value = number<T>(text.substr(at, end - at));
        if (!value)
            return false;
        out[i] = *value;
        at = end;
    }
    // Anything but blanks after the last number means there were too many: "1 2 3" fails for two.
    return trim(text.substr(std::min(at, text.size()))).empty();
}

// The rows of version 2 that are not readings.
class csv_v2 {
  public:
    // Keeps a reference to the trace it fills, so that trace has to outlive it and stay in place.
    explicit csv_v2(trace &out) : out_(out) {}

    // True when taken; false with *why.
    bool row(const csv_line &l, std::vector<port_event> &pending, std::string *why) {
        // Settings and the first cycle number go straight into the trace. The other kinds become
        // events in `pending`, or add to one there, and csv_reader hands them to the next cycle.
        if (l.kind == "setting")
            return setting(l, why);
        if (l.kind == "start") {
            auto cycle = number<uint64_t>(l.first);
            if (!cycle) {
                *why = "a start row needs trelmo's cycle number";
                return false;
            }
            out_.first_cycle = *cycle;
            return true;
        }
        if (l.kind == "join") {
            auto type = port_type_from(l.first);
            if (!type) {
                *why = "unknown port type";
                return false;
            }
            port_event e;
            e.port = l.port;
            e.type = *type;
            pending.push_back(std::move(e));
            return true;
        }
        if (l.kind == "leave" || l.kind == "again") {
            port_event e;
            e.what = l.kind == "leave" ? port_event::kind::remove : port_event::kind::again;
            e.port = l.port;
            pending.push_back(std::move(e));
            return true;
        }
        return start_row(l, pending, why);
    }

  private:
    bool setting(const csv_line &l, std::string *why) {
        trace_settings &s = out_.settings;
        // A row that names a setting twice overwrites the earlier text. The value is stored as it
        // stands and not checked here.
        std::optional<std::string> *target = l.first == "interval_ms"      ? &s.interval
                                             : l.first == "size"           ? &s.size
                                             : l.first == "minimum"        ? &s.minimum
                                             : l.first == "follow_updates" ? &s.follow_updates
                                             : l.first == "early_cost"     ? &s.early_cost
                                                                           : nullptr;
        // A setting this reader does not know is one a later trelmo has.
        if (target)
            *target = l.second;
        (void)why;
        return true;
    }

    // A ring or state row belongs to the join of its port just before it.
    bool start_row(const csv_line &l, std::vector<port_event> &pending, std::string *why) {
        // Points into `pending`, so nothing may be added to that vector while it is in use. Only
        // the newest event is looked at: any other event in between separates the row from its
        // join.
        port_event *join = nullptr;
        if (!pending.empty() && pending.back().what == port_event::kind::add &&
            pending.back().port == l.port)
            join = &pending.back();
        if (!join) {
            *why = "a " + l.kind + " row follows no join of its port";
            return false;
        }
        // The first ring or state row creates the start state; a join without such rows keeps
        // none.
        if (!join->start)
            join->start.emplace();
        port_start &st = *join->start;
        if (l.kind == "ring") {
            std::array<int32_t, 2> sample{};
            auto udp = number<int32_t>(l.first);
            auto phy = number<int32_t>(l.second);
            if (!udp || !phy) {
                *why = "a ring row needs the UDP and the PHY rate";
                return false;
            }
            sample = {*udp, *phy};
            // Samples are appended in the order of their rows, UDP rate first and PHY rate second,
            // so the row order is part of the format.
            st.ring.push_back(sample);
            return true;
        }
        bool ok = false;
        const std::string &key = l.first;
        std::string_view value = l.second;
        // An empty value is valid here and means that there is no number, whereas text that is not
        // a number fails the row.
        auto optional_number = [&](std::optional<int32_t> &into) {
            if (value.empty()) {
                into.reset();
                return true;
            }
            auto n = number<int32_t>(value);
            into = n;
            return n.has_value();
        };
        if (key == "offset") {
            auto n = number<uint32_t>(value);
            ok = n.has_value();
            // A bad number stores 0, but `ok` is false then, so the row is refused and the stored
            // value is of no use.
            st.offset = n.value_or(0);
        } else if (key == "hysteresis_udp") {
            ok = numbers_into(value, st.udp_hysteresis);
        } else if (key == "hysteresis_phy") {
            ok = numbers_into(value, st.phy_hysteresis);
        } else if (key == "accepted") {
            ok = numbers_into(value, st.accepted);
        } else if (key == "reported") {
            ok = numbers_into(value, st.reported);
        } else if (key == "reported_at") {
            auto n = number<uint64_t>(value);
            ok = n.has_value();
            st.reported_at = n.value_or(0);
        } else if (key == "stp_state") {
            ok = optional_number(st.stp_state);
        } else if (key == "cost") {
            ok = optional_number(st.stp_cost);
        } else {
            ok = true; // a later trelmo's
        }
        if (!ok)
            *why = "a state row's " + key + " is not what it should be";
        return ok;
    }

    trace &out_;
};

// Counts the cycles a trace spans, as read or resampled every
// `interval_ms`, against the bound.
class span_check {
  public:
    // An interval of 0 means the trace is used as read, and the bound applies to the number of
    // cycles themselves.
    explicit span_check(uint32_t interval_ms) : interval_(interval_ms) {}
    // False when a cycle at `time` takes the trace past the bound.
    bool cycle_at(uint64_t time) {
        if (cycles_ == 0)
            first_ = time;
        ++cycles_;
        // The same count that resample makes: with a first cycle at 1000, one at 11000 and an
        // interval of 2000 it is 10000 / 2000 + 1 = 6. `time` must not lie before the first cycle,
        // as the subtraction is unsigned.
        uint64_t spanned = interval_ ? (time - first_) / interval_ + 1 : cycles_;
        return spanned <= TRACE_CYCLES_MAX;
    }
    static std::string reason() {
        return "the trace spans more than " + std::to_string(TRACE_CYCLES_MAX) + " cycles";
    }

  private:
    uint32_t interval_;
    uint64_t first_ = 0; // the first cycle's time, once there is one
    uint64_t cycles_ = 0;
};

// One log line: "TIME:[PID:N]MODULE:LEVEL: MESSAGE (FUNCTION FILE:LINE)".
struct log_line {
    // `message` is a view into the line that was parsed and ends with it.
    uint64_t time = 0;
    std::string_view message;
};

std::optional<log_line> parse_log_line(std::string_view line) {
    // From "12:[PID:7]M:3: text (f a.c:9)" this takes the time 12 and the message "text". Lines of
    // another shape give nullopt, which log_reader passes over.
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
    // Searched from the end, since the message itself may contain a blank and a parenthesis.
    size_t tail = line.rfind(" (");
    // The tail must come after the level; otherwise the length taken below would wrap around.
    if (level_end == std::string_view::npos || tail == std::string_view::npos ||
        tail < level_end + 2 || line.back() != ')')
        return std::nullopt;
    return log_line{*time, line.substr(level_end + 2, tail - level_end - 2)};
}

bool starts(std::string_view text, std::string_view prefix) {
    // `substr` cuts at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Rebuilds a trace from log messages, whose order carries the meaning. An "interfaces handle" line
// opens a cycle, name lines add readings to it, and a metric line completes the reading before it.
// Events gather in `pending_` until the next cycle opens.
class log_reader {
  public:
    explicit log_reader(uint32_t interval_ms) : span_(interval_ms) {}
    bool too_long() const { return too_long_; }

    void line(std::string_view text) {
        auto parsed = parse_log_line(text);
        if (!parsed || too_long_)
            return;
        std::string_view m = parsed->message;
        // Events logged since the previous cycle belong to the one that opens here. `pending_` is
        // cleared after the move because a moved-from vector has no promised content.
        if (m == "interfaces handle") {
            if (!span_.cycle_at(parsed->time)) {
                too_long_ = true;
                return;
            }
            out_.cycles.push_back(cycle{parsed->time, std::move(pending_), {}});
            pending_.clear();
            return;
        }
        if (starts(m, "  name: ") && !out_.cycles.empty())
            return name_line(m.substr(8));
        // 17 is the length of the text searched for, so the second part starts at the rate. The
        // other fixed offsets here are prefix lengths in the same way and must change with their
        // texts.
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
        constexpr std::string_view GONE = " is gone, removing";
        // The length test makes sure that at least one character of a name is left between the
        // prefix and the ending.
        if (starts(m, "interface ") && m.size() > 10 + GONE.size() &&
            m.substr(m.size() - GONE.size()) == GONE)
            return event(port_event::kind::remove,
                         std::string(m.substr(10, m.size() - 10 - GONE.size())));
        constexpr std::string_view AGAIN = " announced again, its path cost is set again";
        if (starts(m, "interface ") && m.size() > 10 + AGAIN.size() &&
            m.substr(m.size() - AGAIN.size()) == AGAIN)
            return event(port_event::kind::again,
                         std::string(m.substr(10, m.size() - 10 - AGAIN.size())));
        if (setting_line(m))
            return;
        if (starts(m, "event stp_status: "))
            return event(port_event::kind::stp, std::string(m.substr(18)));
        // The prefix is 21 long including its opening quote; the 22 also takes off the closing
        // one.
        if (starts(m, "reset stp cost for: '") && m.size() > 22 && m.back() == '\'')
            return reset_line(m.substr(21, m.size() - 22));
    }

    // Moves the trace out, so the reader is finished afterwards. Events still pending have no
    // cycle to belong to and are not included. The flag tells resample not to make up joins from
    // first readings.
    trace take() {
        out_.explicit_events = true;
        return std::move(out_);
    }

  private:
    // "  samples.size: 16" as trelmo states its settings at start-up.
    bool setting_line(std::string_view m) {
        // Pairs a line's prefix with the member it fills, so one loop serves every setting. The
        // text is stored unparsed.
        struct key {
            std::string_view prefix;
            std::optional<std::string> trace_settings::*text;
        };
        static constexpr key KEYS[] = {
            {"  samples.interval: ", &trace_settings::interval},
            {"  samples.size: ", &trace_settings::size},
            {"  samples.minimum: ", &trace_settings::minimum},
            {"  stp.follow_updates: ", &trace_settings::follow_updates},
            {"  stp.early_cost: ", &trace_settings::early_cost},
        };
        for (const key &k : KEYS) {
            if (starts(m, k.prefix)) {
                out_.settings.*k.text = std::string(m.substr(k.prefix.size()));
                return true;
            }
        }
        return false;
    }

    void name_line(std::string_view rest) {
        size_t comma = rest.rfind(", type: ");
        if (comma == std::string_view::npos)
            return;
        auto type = number<uint32_t>(rest.substr(comma + 8));
        // The range is checked before the cast below, so that it cannot make a port type outside
        // the five known ones.
        if (!type || *type < 1 || *type > 5)
            return;
        reading r;
        r.port = std::string(rest.substr(0, comma));
        r.type = static_cast<port_type>(*type);
        // The reading has no rate yet. If no usable metric line follows, it stays in the cycle
        // without one.
        out_.cycles.back().readings.push_back(r);
    }

    void metric_line(std::string_view port, std::string_view rest) {
        // A metric line counts only for the newest reading, and only if the port names agree. One
        // that follows another port's name line is ignored.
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
        // The log holds no mode, so it is worked out from which rate table turns the PHY rate into
        // the logged UDP rate.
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
        // Announced again under its type, a tracked port stays as it is.
        if (tracked_.count(e.port) && tracked_[e.port] == e.type)
            return;
        // Reached for a port that is new or comes with another type; both are recorded and queued
        // as an add.
        tracked_[e.port] = e.type;
        pending_.push_back(e);
    }

    void event(port_event::kind what, std::string port) {
        // Forgetting the port lets a later "adding interface" line for it count as a join again,
        // even with the same type.
        if (what == port_event::kind::remove)
            tracked_.erase(port);
        port_event e;
        e.what = what;
        e.port = std::move(port);
        // The log names no state; forwarding unless a reset line follows.
        e.stp_state = 3;
        pending_.push_back(e);
    }

    void reset_line(std::string_view port) {
        // Goes from the newest event back, so the reset applies to the port's latest STP event.
        // Events already handed to a cycle are out of reach.
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            if (it->what == port_event::kind::stp && it->port == port) {
                it->stp_state = 4;
                return;
            }
        }
    }

    trace out_;
    std::vector<port_event> pending_;
    // The ports announced and not removed since, with their types; adding_line uses it to tell a
    // join from a repeat.
    std::map<std::string, port_type> tracked_;
    span_check span_;
    bool too_long_ = false;
};

} // namespace

// A printf for strings of any length: one pass measures, the second writes. The arguments must
// match the format as with printf.
std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up its argument list, so the second pass needs a copy taken
    // beforehand.
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminating zero, which falls on the string's own terminator. A
    // negative result from the first pass leaves the string empty.
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

std::string shown_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so an escape in the output cannot be confused
        // with the same characters in a name. Bytes of UTF-8 text are escaped one by one, which
        // leaves plain ASCII for the report's columns.
        if (byte < ' ' || byte > '~' || c == '\\')
            out += format("\\x%02x", byte);
        else
            out += c;
    }
    return out;
}

uint32_t phymode_for(port_type type, int32_t phyrate, int32_t udprate) {
    // Looks for a mode whose table reproduces the given UDP rate. The first table is tried first,
    // so a pair that fits both gives 3.
    if (udprate_lookup(udprate_table_11n.data(), udprate_table_11n.size(), phyrate) == udprate)
        return 3;
    // For types other than wds the result is 7 without a look at the table; a wds port has to
    // match it, or it gets 8.
    if (type != port_type::wds ||
        udprate_lookup(udprate_table_11ac.data(), udprate_table_11ac.size(), phyrate) == udprate)
        return 7;
    return 8;
}

std::optional<port_type> port_type_from(const std::string &text) {
    for (size_t i = 0; i < TYPE_NAMES.size(); ++i) {
        // Accepts the name or its number, so "wds" and "3" mean the same.
        if (text == TYPE_NAMES[i] || text == std::to_string(i + 1))
            return static_cast<port_type>(i + 1);
    }
    return std::nullopt;
}

const char *port_type_name(port_type type) {
    // A value of 0 wraps to a very large index, which the range check turns into "other".
    auto index = static_cast<size_t>(type) - 1;
    return index < TYPE_NAMES.size() ? TYPE_NAMES[index] : "other";
}

namespace {

// Why a trace file cannot be read: the system's reason, or that it is a
// directory.
std::optional<std::string> unreadable(const std::string &path, std::ifstream &in) {
    // Checked before opening, because opening a directory as a file can succeed and fail only when
    // it is read. When nullopt is returned, `in` is open and ready.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return path + ": cannot be read: " + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return path + ": is a directory, not a trace";
    in.open(path, std::ios::binary);
    if (!in)
        return path + ": cannot be read: " + std::strerror(errno);
    return std::nullopt;
}

// Shared by csv_header and csv_reader, so that what is written is also recognised when read.
constexpr std::string_view VERSION_LINE = "# trelmo trace ";

} // namespace

namespace {

// A CSV trace as its rows come: which cycle each belongs to, and what of it
// waits for the next cycle.
class csv_reader {
  public:
    // `rows_` refers to this object's own `out_`, so a copied or moved reader would still write
    // into the old one's trace.
    explicit csv_reader(uint32_t interval_ms) : rows_(out_), span_(interval_ms) {}

    // Takes the record that begins at line `line_no`; false with *why.
    bool record(std::string_view text, size_t line_no, std::string *why) {
        // The version counts only on the very first line; further down the same text is an
        // ordinary comment. Without it the trace is read as version 1.
        if (line_no == 1 && starts(text, VERSION_LINE)) {
            auto v = number<int>(trim(text.substr(VERSION_LINE.size())));
            if (!v || *v < 1) {
                *why = "not a trace version";
                return false;
            }
            version_ = *v;
            out_.explicit_events = version_ >= 2;
            return true;
        }
        if (text.empty() || text.front() == '#' || starts(text, "time_ms,"))
            return true;
        auto parsed = parse_csv_line(text, version_, why);
        if (!parsed)
            return false;
        // Equal times are allowed, since the readings of one cycle share theirs.
        if (parsed->time < last_) {
            *why = "time goes backwards";
            return false;
        }
        // Has to come before the reading is stored: it makes sure there is a cycle for the reading
        // to go into.
        if (!place(*parsed, why))
            return false;
        if (parsed->r) {
            reading(*parsed->r);
            return true;
        }
        if (parsed->event) {
            pending_.push_back(*parsed->event);
            return true;
        }
        // A "cycle" row has had its whole effect in `place`, so it is not passed on.
        if (!parsed->kind.empty() && parsed->kind != "cycle" && !rows_.row(*parsed, pending_, why))
            return false;
        if (parsed->kind == "join")
            joined_.insert(parsed->port);
        else if (parsed->kind == "leave")
            joined_.erase(parsed->port);
        return true;
    }

    trace &out() { return out_; }

  private:
    // Rows other than readings wait for the next cycle's readings: a cycle
    // of its own would be one more sampling cycle. One that comes after a
    // reading of a time waits for the next time.
    bool place(const csv_line &l, std::string *why) {
        const bool new_time = out_.cycles.empty() || l.time != out_.cycles.back().time_ms;
        const bool opens_cycle = l.r || l.kind == "cycle";
        // A cycle row stands for a cycle without readings. With such a row at 1000 and a reading
        // at 1000 directly after it, the reading opens a second cycle of the same time instead of
        // filling the empty one.
        if (opens_cycle && (new_time || empty_cycle_due_)) {
            if (!span_.cycle_at(l.time)) {
                *why = span_check::reason();
                return false;
            }
            out_.cycles.push_back(cycle{l.time, std::move(pending_), {}});
            pending_.clear();
        }
        last_ = l.time;
        empty_cycle_due_ = l.kind == "cycle";
        return true;
    }

    // The type is written with its namespace because the method's own name hides it inside the
    // class.
    void reading(const replay::reading &r) {
        // A version-2 trace written by hand may leave a join out: the port
        // joins, forwarding, with its first reading, as in version 1.
        if (out_.explicit_events && joined_.insert(r.port).second) {
            port_event add;
            add.port = r.port;
            add.type = r.type;
            add.forwarding = true;
            out_.cycles.back().events.push_back(std::move(add));
        }
        // Relies on `place` having been called for the same row.
        out_.cycles.back().readings.push_back(r);
    }

    trace out_;
    int version_ = 1;
    csv_v2 rows_;
    span_check span_;
    std::vector<port_event> pending_;
    uint64_t last_ = 0;
    // True only directly after a cycle row; the next row of another kind clears it.
    bool empty_cycle_due_ = false;
    std::set<std::string> joined_;
};

} // namespace

std::optional<trace> read_csv(const std::string &path, std::string *error, uint32_t interval_ms) {
    std::ifstream in;
    if (auto why = unreadable(path, in)) {
        *error = *why;
        return std::nullopt;
    }
    csv_reader reader(interval_ms);
    std::string record;
    size_t lines = 0;
    // A record may span several lines, so the number advances by the lines taken. An error
    // therefore names the line where the record begins.
    for (size_t line_no = 1; read_record(in, &record, &lines); line_no += lines) {
        std::string why;
        if (!reader.record(trim(record), line_no, &why)) {
            *error = where(path, line_no) + why;
            return std::nullopt;
        }
    }
    // The loop also ends when reading fails; without this test a trace cut short by an I/O error
    // would pass as complete.
    if (in.bad()) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    if (reader.out().cycles.empty()) {
        *error = path + ": no cycles: the trace holds no reading";
        return std::nullopt;
    }
    // `out` returns a reference, so without the move the whole trace would be copied.
    return std::move(reader.out());
}

std::optional<trace> read_log(const std::string &path, std::string *error, uint32_t interval_ms) {
    std::ifstream in;
    if (auto why = unreadable(path, in)) {
        *error = *why;
        return std::nullopt;
    }
    log_reader reader(interval_ms);
    std::string line;
    size_t line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        // The buffer is reused for the next line, which is why log_reader copies names into
        // strings and keeps no views. Lines it does not know are passed over without an error.
        reader.line(line);
        if (reader.too_long()) {
            *error = where(path, line_no) + span_check::reason();
            return std::nullopt;
        }
    }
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
    out.settings = input.settings;
    out.first_cycle = input.first_cycle;
    // An interval of 0 would divide by zero below, so it gives a trace without cycles, as an empty
    // input does.
    if (input.cycles.empty() || interval_ms == 0)
        return out;
    // The newest reading of each port present. The map sorts by name, so `order` keeps the
    // sequence in which the ports appeared.
    std::map<std::string, reading> latest;
    std::vector<std::string> order;
    std::vector<port_event> events;
    size_t next = 0;
    const uint64_t first = input.cycles.front().time_ms;
    // Counted, not stepped in time: a time near the end of the clock's range
    // would wrap.
    const uint64_t count = (input.cycles.back().time_ms - first) / interval_ms + 1;
    for (uint64_t n = 0; n < count; ++n) {
        const uint64_t t = first + n * interval_ms;
        // Takes in the input cycles up to this time. Several may fall into one new cycle, where
        // the last reading of a port wins; if there are none, the earlier readings are repeated
        // without events.
        for (; next < input.cycles.size() && input.cycles[next].time_ms <= t; ++next) {
            const cycle &c = input.cycles[next];
            for (const port_event &e : c.events) {
                events.push_back(e);
                if (e.what == port_event::kind::remove) {
                    // Without this a port that has left would go on being repeated in later
                    // cycles. If it is read again, it joins at the end of the order.
                    latest.erase(e.port);
                    std::erase(order, e.port);
                }
            }
            for (const reading &r : c.readings) {
                // The result's second part is true only for a port not yet in the map; a known
                // port just has its reading replaced.
                if (!latest.insert_or_assign(r.port, r).second)
                    continue;
                order.push_back(r.port);
                // The port joins here, before the events of later input
                // cycles that fall into the same new cycle.
                if (!input.explicit_events) {
                    port_event add;
                    add.port = r.port;
                    add.type = r.type;
                    add.forwarding = true;
                    events.push_back(std::move(add));
                }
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
    return std::string(VERSION_LINE) + "2\ntime_ms,port,type,phyrate,phymode\n";
}

std::string csv_field(std::string_view text) {
    // csv_fields trims unquoted fields, so blanks at either end survive only inside quotes.
    bool quote = !text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                   text.back() == ' ' || text.back() == '\t');
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Line feeds count among the control bytes and are written as \x0a, so a field does not
        // break its row over two lines. Bytes from 0x80 up stay as they are.
        quote = quote || c == ',' || c == '"' || c == '\\' || byte < ' ' || byte == 0x7f;
    }
    if (!quote)
        return std::string(text);
    // Reverses what csv_fields undoes: a quote is doubled, a backslash is doubled, and a control
    // byte becomes \x with two digits.
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"')
            out += "\"\"";
        else if (c == '\\')
            out += "\\\\";
        else if (byte < ' ' || byte == 0x7f)
            out += format("\\x%02x", byte);
        else
            out += c;
    }
    return out + "\"";
}

std::string csv_event_row(uint64_t time_ms, std::string_view port, std::string_view kind,
                          std::string_view first, std::string_view second) {
    // `kind` is written without quoting, so it has to be a plain word without commas or quotes.
    return std::to_string(time_ms) + "," + csv_field(port) + "," + std::string(kind) + "," +
           csv_field(first) + "," + csv_field(second) + "\n";
}

std::string csv_stp_row(uint64_t time_ms, const std::string &port, int32_t state) {
    return csv_event_row(time_ms, port, "stp-state", std::to_string(state), "");
}

std::string csv_row(uint64_t time_ms, const reading &r) {
    // A reading without a rate gets an empty field, which parse_csv_line reads back as no rate.
    return std::to_string(time_ms) + "," + csv_field(r.port) + "," + port_type_name(r.type) + "," +
           (r.phyrate ? std::to_string(*r.phyrate) : std::string()) + "," +
           std::to_string(r.phymode) + "\n";
}

// Reads text such as "size=16,minimum=4" over the values in `base`. That is a copy, so settings
// not named keep their value and an error leaves the caller's untouched. A key given twice takes
// its last value.
std::optional<settings> parse_settings(const std::string &text, settings base, std::string *error) {
    // The label is the text as given; svg uses it to tell the runs apart in its legends.
    base.label = text;
    for (std::string_view item : split(text, ',')) {
        size_t eq = item.find('=');
        // An item without an equals sign has no value and is refused below. That includes the
        // empty item which split returns for an empty text or a trailing comma.
        auto parsed =
            eq == std::string_view::npos ? std::nullopt : number<uint32_t>(item.substr(eq + 1));
        // A plain number: GCC at -O2 takes an optional's value read after
        // its check for uninitialised (-Wmaybe-uninitialized).
        const uint32_t value = parsed.value_or(UINT32_MAX);
        std::string_view key = item.substr(0, eq);
        // The switches take 0 or 1 only. Any other number leaves both flags false, and the key is
        // then refused as unknown.
        const bool follow = key == "follow_updates" && value <= 1;
        const bool early = key == "early_cost" && value <= 1;
        if (!parsed || (key != "size" && key != "minimum" && !follow && !early)) {
            *error = "bad setting \"" + std::string(item) +
                     "\" (expected size=N, minimum=N, follow_updates=0|1 or early_cost=0|1)";
            return std::nullopt;
        }
        if (follow)
            base.follow_updates = value == 1;
        else if (early)
            base.early_cost = value == 1;
        else
            (key == "size" ? base.size : base.minimum) = value;
    }
    return base;
}

} // namespace replay
