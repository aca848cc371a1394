// trelmo-replay: a recorded trace through the daemon's engine.
#include "tools/replay/replay.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "daemon/settings.h"
#include "log/log.h"

namespace {

// The defaults named here, 31 and 11, are held elsewhere: the size in replay::settings, the
// minimum where main and check_command_line replace a 0. A change to one needs the other.
constexpr const char USAGE[] =
    "Usage: trelmo-replay [OPTIONS] TRACE.csv\n"
    "       trelmo-replay [OPTIONS] --from-log LOG\n"
    "Runs a recorded trace through trelmo's engine and prints the decisions.\n"
    "\n"
    "  --interval MS      sample the trace every MS milliseconds (default: its own cycles)\n"
    "  --size N           samples kept per port (default 31)\n"
    "  --minimum N        samples needed before a mean is formed (default 11, or\n"
    "                     the size when that is smaller)\n"
    "  --from-log LOG     read the trace from a trelmo log written at --debug-level 3 or 4\n"
    "  --svg FILE         draw the run (or the two compared runs) into FILE\n"
    "  --compare A B      run two settings, e.g. size=31,minimum=11 size=15,minimum=5\n"
    "                     (keys size, minimum, follow_updates=0|1, early_cost=0|1)\n"
    "  --summary          print the summary only, not the timeline\n"
    "  -h, --help         show this help\n"
    "\n"
    "A CSV trace holds lines time_ms,port,type,phyrate,phymode (type wifi, wds, dwds\n"
    "or ethernet; phyrate in kbit/s, empty when the link gave none); one that\n"
    "trelmoctl record wrote also holds trelmo's settings, the ports' joins, leaves\n"
    "and STP states, and their state at the start. The settings a trace or a log\n"
    "states are used unless --size or --minimum is given.\n";

// Numbered from 256 so that no long option shares a value with a character getopt_long may return,
// such as 'h' or '?'.
enum option_id {
    OPT_INTERVAL = 256,
    OPT_SIZE,
    OPT_MINIMUM,
    OPT_FROM_LOG,
    OPT_SVG,
    OPT_COMPARE,
    OPT_SUMMARY
};

// With a null flag, getopt_long returns the last value of the row. The row of zeros ends the table
// and has to stay last.
constexpr option LONG_OPTIONS[] = {
    {"interval", required_argument, nullptr, OPT_INTERVAL},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"minimum", required_argument, nullptr, OPT_MINIMUM},
    {"from-log", required_argument, nullptr, OPT_FROM_LOG},
    {"svg", required_argument, nullptr, OPT_SVG},
    {"compare", required_argument, nullptr, OPT_COMPARE},
    {"summary", no_argument, nullptr, OPT_SUMMARY},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The whole text must be one decimal number: from_chars skips no blanks and takes no sign for an
// unsigned type, so "", " 5", "-1", "12ms" and a value past 32 bits are refused, as is 0. *out may
// have been written even when the result is false ("12ms" leaves 12), so callers must stop on
// false.
bool read_count(const char *text, uint32_t *out) {
    const char *end = text + std::strlen(text);
    auto [at, error] = std::from_chars(text, end, *out);
    return error == std::errc() && at == end && *out > 0;
}

// Returns 2 so that a caller can hand the result straight on as the exit status; main keeps 1 for
// a trace that cannot be read or output that cannot be written.
int usage_error(const char *what) {
    std::fprintf(stderr, "trelmo-replay: %s\n", what);
    std::fputs("Try 'trelmo-replay --help'.\n", stderr);
    return 2;
}

// The stream is closed before it is tested because buffered text may reach the file only then. A
// failed open also leaves the stream in a failed state and so gives false.
bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The settings the trace states, through trelmo's own rules, into *base;
// those given on the command line take their place.
void stated_settings(const replay::trace_settings &trace, bool size_given, bool minimum_given,
                     replay::settings *base) {
    daemon_setting_texts stated;
    stated.size = trace.size;
    stated.minimum = trace.minimum;
    stated.follow_updates = trace.follow_updates;
    stated.early_cost = trace.early_cost;
    const daemon_settings settings = daemon_settings_from(stated);
    const interfaces_options &in_force = settings.registry;
    base->follow_updates = settings.follow_updates;
    base->early_cost = settings.early_cost;
    // With neither option given, the trace's pair is taken whole. With --size alone, the minimum
    // becomes 0, which main turns into the default for that size. With --minimum alone, the size
    // is raised if needed: --minimum 20 on a trace of size 15 runs with size 20. With both given,
    // the base keeps them.
    if (!size_given && !minimum_given) {
        base->size = in_force.samples_size;
        base->minimum = in_force.samples_minimum;
    } else if (!minimum_given) {
        base->minimum = 0;
    } else if (!size_given) {
        base->size = std::max(base->minimum, in_force.samples_size);
    }
}

// What the command line asks for.
struct command_line {
    // 0 leaves the trace at its own cycles.
    uint32_t interval = 0;
    replay::settings base;
    bool size_given = false;
    bool minimum_given = false;
    std::string log_path;
    std::string svg_path;
    std::vector<std::string> compare;
    bool summary_only = false;
};

// The options into *c; -1 to go on, else the exit status.
int parse_options(int argc, char **argv, command_line *c) {
    int opt;
    // getopt_long leaves the global optind at the first word that is not an option;
    // check_command_line and main read the trace's name from there, so both must run after this
    // loop.
    while ((opt = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case OPT_INTERVAL:
            if (!read_count(optarg, &c->interval))
                return usage_error("--interval needs a number of milliseconds above 0");
            break;
        case OPT_SIZE:
            if (!read_count(optarg, &c->base.size))
                return usage_error("--size needs a number above 0");
            c->size_given = true;
            break;
        case OPT_MINIMUM:
            if (!read_count(optarg, &c->base.minimum))
                return usage_error("--minimum needs a number above 0");
            c->minimum_given = true;
            break;
        case OPT_FROM_LOG:
            c->log_path = optarg;
            break;
        case OPT_SVG:
            c->svg_path = optarg;
            break;
        case OPT_COMPARE:
            // The second setting is the next word.
            if (optind >= argc)
                return usage_error("--compare needs two settings, then the trace: "
                                   "--compare size=31 size=15,minimum=5 TRACE.csv");
            // getopt_long hands over one argument only, so the second is taken by hand. Stepping
            // optind past it keeps it from being counted as the trace. A repeated --compare
            // replaces the earlier pair.
            c->compare = {optarg, argv[optind++]};
            break;
        case OPT_SUMMARY:
            c->summary_only = true;
            break;
        default:
            return usage_error("unknown option");
        }
    }
    return -1;
}

// What trelmo would refuse from its store is refused here too.
bool refused(const replay::settings &s) {
    // A minimum of 0, not yet replaced by the default, passes this test, so callers fill it in
    // first where it matters.
    return s.size > DAEMON_SAMPLES_SIZE_MAX || s.minimum > s.size;
}

std::string refusal(const replay::settings &s) {
    return replay::format("%s: trelmo takes a size of 1 to %d and a minimum of 1 to the size",
                          s.label.c_str(), DAEMON_SAMPLES_SIZE_MAX);
}

// The command line's words and settings checked before the trace is read;
// -1 to go on, else the exit status.
int check_command_line(int argc, const command_line &c) {
    std::string error;
    // First: a trace named where a setting belongs is told as such.
    for (const std::string &text : c.compare) {
        // For "--compare size=15 TRACE.csv" the trace has been taken as the second setting.
        // Counting the words first would only report that a trace is missing.
        if (!replay::parse_settings(text, c.base, &error))
            return usage_error(("--compare needs two settings, then the trace: " + error).c_str());
    }
    int rest = argc - optind;
    if (c.log_path.empty() ? rest != 1 : rest != 0)
        return usage_error(c.log_path.empty() ? "one trace file is needed"
                                              : "--from-log takes the place of the trace file");
    if (c.interval && (c.interval < DAEMON_INTERVAL_MIN_MS || c.interval > DAEMON_INTERVAL_MAX_MS))
        return usage_error(replay::format("--interval: trelmo takes %d to %d ms",
                                          DAEMON_INTERVAL_MIN_MS, DAEMON_INTERVAL_MAX_MS)
                               .c_str());
    replay::settings given = c.base;
    given.label = "size=" + std::to_string(given.size) +
                  (c.minimum_given ? ",minimum=" + std::to_string(given.minimum) : "");
    // A size given alone is checked by itself, as its minimum is still open. A minimum given alone
    // is held against the default size, 31.
    if ((c.minimum_given && refused(given)) ||
        (c.size_given && given.size > DAEMON_SAMPLES_SIZE_MAX))
        return usage_error(refusal(given).c_str());
    for (const std::string &text : c.compare) {
        // Used without a test below, since the loop above has already parsed the same text with
        // the same base.
        auto s = replay::parse_settings(text, c.base, &error);
        if (s->minimum == 0)
            s->minimum = std::min<uint32_t>(11, s->size);
        if (refused(*s))
            return usage_error(refusal(*s).c_str());
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    // The engine's own log lines are not the tool's output.
    debug_set_level(0);

    command_line c;
    // Any status from 0 up ends the program, so --help leaves with 0 here.
    if (int status = parse_options(argc, argv, &c); status >= 0)
        return status;
    if (int status = check_command_line(argc, c); status >= 0)
        return status;

    std::string error;
    // argv[optind] exists, because check_command_line has made sure that exactly one word is left.
    // The interval goes to the reader so that the limit on cycles counts the resampled ones:
    // 864000 cycles are a day at 100 ms but ten days at 1000 ms.
    auto trace = c.log_path.empty() ? replay::read_csv(argv[optind], &error, c.interval)
                                    : replay::read_log(c.log_path, &error, c.interval);
    if (!trace) {
        std::fprintf(stderr, "trelmo-replay: %s\n", error.c_str());
        return 1;
    }
    if (c.interval)
        *trace = replay::resample(*trace, c.interval);

    // Has to come before the compared settings are parsed, as they build on this base.
    stated_settings(trace->settings, c.size_given, c.minimum_given, &c.base);
    std::vector<replay::settings> runs_wanted;
    if (c.compare.empty())
        runs_wanted.push_back(c.base);
    // Parsed a second time because the base now holds what the trace states; the first parse, in
    // check_command_line, saw only the command line.
    for (const std::string &text : c.compare)
        runs_wanted.push_back(*replay::parse_settings(text, c.base, &error));
    for (replay::settings &s : runs_wanted) {
        // The default depends on the final size: 31 gives 11, while 5 gives 5. It is filled in
        // before the label and the check, which both use it.
        if (s.minimum == 0)
            s.minimum = std::min<uint32_t>(11, s.size);
        if (c.compare.empty())
            s.label = "size=" + std::to_string(s.size) + ",minimum=" + std::to_string(s.minimum) +
                      (s.follow_updates ? ",follow_updates=1" : "") +
                      (s.early_cost ? ",early_cost=1" : "");
        // Checked again, since the trace's settings may have changed a size or minimum that passed
        // before the trace was read.
        if (refused(s))
            return usage_error(refusal(s).c_str());
    }

    std::vector<replay::run> runs;
    runs.reserve(runs_wanted.size());
    // The runs go one after another: replay_trace keeps its state in a single global, which it
    // resets at its start, so two runs cannot overlap.
    for (const replay::settings &s : runs_wanted)
        runs.push_back(replay::replay_trace(*trace, s));
    for (const replay::run &r : runs) {
        std::string text = (c.summary_only ? "" : replay::timeline(r)) + replay::summary(r);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // The picture holds all the runs together. If it cannot be written, the text has already been
    // handed to stdout and only the exit status changes.
    if (!c.svg_path.empty() && !write_text(c.svg_path, replay::svg(runs))) {
        std::fprintf(stderr, "trelmo-replay: %s: cannot be written\n", c.svg_path.c_str());
        return 1;
    }
    // Flushed here because an error in writing what is still buffered would otherwise come up only
    // at exit, too late to change the status.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "trelmo-replay: cannot write the output\n");
        return 1;
    }
    return 0;
}
