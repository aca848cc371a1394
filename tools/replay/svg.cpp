// The picture of one or two runs: per port, the PHY rate samples and mean,
// the UDP rate samples, mean and accepted rate, and the published cost with
// markers where an update went out and where the path cost was set.
#include "tools/replay/replay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

namespace replay {
namespace {

// Sizes are in SVG user units. The plots themselves are 1010 - 70 - 250 = 690 wide.
constexpr double WIDTH = 1010;
constexpr double LEFT = 70;
constexpr double RIGHT = 250; // room for the legend of each plot
constexpr double PLOT_HEIGHT = 120;
constexpr double PLOT_GAP = 34;
constexpr double PORT_TITLE = 30;
constexpr double TOP = 50;
constexpr std::array<const char *, 2> RUN_COLOURS = {"#1f5fa8", "#c8321e"};
constexpr const char *SAMPLE_COLOUR = "#9a9a9a";

// Makes text fit for the content of an element. Single quotes pass unchanged, so the result must
// not go into the single-quoted attributes used here. Control characters are dropped, and the cast
// to unsigned keeps the bytes of UTF-8 text from counting as such.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            if (static_cast<unsigned char>(c) >= ' ')
                out += c;
        }
    }
    return out;
}

// A round step for about `ticks` divisions of `span`.
double nice_step(double span, int ticks) {
    // `span` must be above zero for the logarithm. A span of 700 in 4 ticks gives 175 and a power
    // of 100; 1 x 100 is too small, so the step is 200.
    double raw = span / ticks;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * power)
            return m * power;
    }
    // Reached when the raw step is above five times the power: a span of 300 in 4 ticks gives 75
    // with a power of 10, hence 100.
    return 10 * power;
}

using value_of = std::function<std::optional<double>(const step &)>;

// The band at the top of the cost plot where costs of 50000 and above (no
// rate, or a start cost) are drawn: they would dwarf every real one.
constexpr double INVALID_BAND = 18;
// Together with the band this takes 24 of the plot's 120 units, which leaves 96 for the real
// costs.
constexpr double BAND_GAP = 6;

// Maps times and values to places in the picture. `high` and `band` have to be final before
// anything is drawn, since both `y` and the grid of frame depend on them; a later change would put
// lines and grid on different scales.
struct plot {
    double top;
    double low = 0;
    double high = 1;
    uint64_t start = 0;
    uint64_t end = 1;
    // Room at the top kept for the band of invalid costs, or 0.
    double band = 0;

    // `end` must be greater than `start`, or this divides by zero. The start lies at 70, the
    // middle at 70 + 345 = 415 and the end at 760.
    double x(uint64_t t) const {
        return LEFT + (WIDTH - LEFT - RIGHT) * static_cast<double>(t - start) /
                          static_cast<double>(end - start);
    }
    // SVG's y grows downwards, hence the 1 minus the fraction: `high` lands just below the band
    // and `low` on the bottom edge. Values outside the range are not clamped.
    double y(double v) const {
        const double height = PLOT_HEIGHT - band;
        return top + band + height * (1 - (v - low) / (high - low));
    }
};

void frame(std::string &out, const plot &p, const std::string &title) {
    out += format("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
                  "stroke='#444'/>\n",
                  LEFT, p.top, WIDTH - LEFT - RIGHT, PLOT_HEIGHT);
    out += format("<text x='%.1f' y='%.1f' font-size='12'>%s</text>\n", LEFT, p.top - 6,
                  escaped(title).c_str());
    if (p.band > 0) {
        // The band, and the axis broken below it.
        out += format("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='#f6dede'/>\n", LEFT,
                      p.top, WIDTH - LEFT - RIGHT, INVALID_BAND);
        // The number in the label comes from cost_of(-1), the same bound that cost_y and
        // cost_frame compare with, so the text matches where costs are drawn.
        out += format("<text x='%.1f' y='%.1f' font-size='9' fill='#8a1c1c' "
                      "text-anchor='end'>invalid: %d and above (no rate; a start cost)</text>\n",
                      WIDTH - RIGHT - 4, p.top + INVALID_BAND - 5, cost_of(-1));
        out += format("<text x='%.1f' y='%.1f' font-size='10' text-anchor='end'>%s</text>\n",
                      LEFT - 4, p.top + INVALID_BAND / 2 + 3, "invalid");
        // The middle of the gap, 18 + 3 = 21 units below the top. Two short slanted strokes cross
        // the left edge there to show that the axis is broken.
        const double gap = p.top + INVALID_BAND + BAND_GAP / 2;
        for (double dx : {-4.0, 0.0})
            out += format("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#444'/>\n",
                          LEFT - 4 + dx, gap + 3, LEFT + 4 + dx, gap - 3);
    }
    double ystep = nice_step(p.high - p.low, 4);
    // Repeated adding gathers rounding errors; the small tolerance keeps the topmost grid line
    // from being lost to them. With a top of 200 the lines lie at 0, 50, 100, 150 and 200.
    for (double v = p.low; v <= p.high + 1e-9; v += ystep) {
        out += format("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n", LEFT,
                      p.y(v), WIDTH - RIGHT, p.y(v));
        out += format("<text x='%.1f' y='%.1f' font-size='10' text-anchor='end'>%g</text>\n",
                      LEFT - 4, p.y(v) + 3, v);
    }
    // Time labels count from the start of the plot in seconds, so the span is turned from
    // milliseconds here and back again for `p.x`.
    double span = static_cast<double>(p.end - p.start) / 1000.0;
    double xstep = nice_step(span, 8);
    for (double s = 0; s <= span + 1e-9; s += xstep) {
        double x = p.x(p.start + static_cast<uint64_t>(s * 1000));
        out += format("<text x='%.1f' y='%.1f' font-size='10' text-anchor='middle'>%g s</text>\n",
                      x, p.top + PLOT_HEIGHT + 12, s);
    }
}

// A line through the values, broken where a step has none; `stairs` holds
// each value until the next one.
void line(std::string &out, const plot &p, const std::vector<const step *> &steps,
          const value_of &value, const char *colour, double width, bool stairs, const char *dash) {
    std::string points;
    // The previous point's height, when the line goes on from one.
    bool going = false;
    double last = 0;
    // Writes the points gathered so far as one polyline and starts afresh. `dash` is pasted in
    // straight after an attribute, so it has to be empty or begin with a space.
    auto flush = [&] {
        if (!points.empty())
            out += format("<polyline fill='none' stroke='%s' stroke-width='%.1f'%s points='",
                          colour, width, dash) +
                   points + "'/>\n";
        points.clear();
    };
    for (const step *s : steps) {
        auto v = value(*s);
        // A missing value ends the polyline. Clearing `going` as well keeps a stair from being
        // drawn across the gap from the height before it.
        if (!v) {
            flush();
            going = false;
            continue;
        }
        double x = p.x(s->time_ms);
        // A stair needs a corner at the new time and the old height. With 10 at x 100 and 20 at x
        // 110, the points are at x 100 for 10, x 110 for 10 and x 110 for 20.
        if (stairs && going)
            points += format("%.1f,%.1f ", x, p.y(last));
        points += format("%.1f,%.1f ", x, p.y(*v));
        last = *v;
        going = true;
    }
    flush();
}

void dots(std::string &out, const plot &p, const std::vector<const step *> &steps,
          const value_of &value, const char *colour) {
    for (const step *s : steps) {
        if (auto v = value(*s))
            out += format("<circle cx='%.1f' cy='%.1f' r='1.6' fill='%s'/>\n", p.x(s->time_ms),
                          p.y(*v), colour);
    }
}

void legend(std::string &out, const plot &p, int row, const char *colour, const std::string &text,
            const char *dash) {
    // The row starts 10 units right of the plot's edge, and rows are 14 units apart. The caller
    // picks row numbers that do not collide with marker_legend, which uses the same spacing.
    double x = WIDTH - RIGHT + 10;
    double y = p.top + 12 + 14 * row;
    out += format("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
                  "stroke-width='2'%s/>\n",
                  x, y - 4, x + 18, y - 4, colour, dash);
    out += format("<text x='%.1f' y='%.1f' font-size='10'>%s</text>\n", x + 22, y,
                  escaped(text).c_str());
}

// A legend row for a marker: a circle (update) or a triangle (path cost set).
void marker_legend(std::string &out, const plot &p, int row, const char *colour,
                   const std::string &text, bool triangle) {
    // 19 is the middle of the sample stroke that legend draws from 10 to 28, so markers and
    // strokes line up. The text begins at 32 in both.
    double x = WIDTH - RIGHT + 19;
    double y = p.top + 12 + 14 * row;
    // The path starts at the triangle's tip, which points down, and goes up to its flat side.
    if (triangle)
        out += format("<path d='M%.1f,%.1f l-5,-9 h10 z' fill='%s'/>\n", x, y - 0.5, colour);
    else
        out += format("<circle cx='%.1f' cy='%.1f' r='3.2' fill='white' stroke='%s' "
                      "stroke-width='1.5'/>\n",
                      x, y - 4, colour);
    out += format("<text x='%.1f' y='%.1f' font-size='10'>%s</text>\n", x + 13, y,
                  escaped(text).c_str());
}

const char *dash_of(size_t run) {
    // The dashed text begins with a space because it follows another attribute directly.
    return run == 0 ? "" : " stroke-dasharray='5,3'";
}

// Each port's steps, in order, found in one pass.
std::map<std::string, std::vector<const step *>> steps_by_port(const run &r) {
    // Holds pointers into `r.steps`; the run has to stay in place while the map is in use.
    std::map<std::string, std::vector<const step *>> out;
    for (const step &s : r.steps)
        out[s.port].push_back(&s);
    return out;
}

double top_of(const std::vector<const step *> &steps, const value_of &value, double floor) {
    // `floor` is the result when there are no values. The callers pass 1, which keeps the scale
    // above zero as nice_step needs it.
    double high = floor;
    for (const step *s : steps) {
        if (auto v = value(*s))
            high = std::max(high, *v);
    }
    return high;
}

double rounded_up(double value) {
    // Rounds up to a whole number of grid steps so that the top edge falls on a grid line. For
    // 866.7 the step is 500 and the result 1000.
    double step = nice_step(value, 4);
    return std::ceil(value / step) * step;
}

// Where a cost is drawn: on the axis, or in the band of invalid ones.
double cost_y(const plot &costs, int32_t cost) {
    // Invalid costs share one height, the middle of the band, whatever their size. That place
    // exists only after cost_frame has reserved the band.
    if (cost >= cost_of(-1))
        return costs.top + INVALID_BAND / 2;
    return costs.y(static_cast<double>(cost));
}

// The cost plot's scale and frame: real costs on the axis; 50000 and above
// (no rate, a start cost) in a band of their own above it.
void cost_frame(std::string &out, plot &costs,
                const std::vector<std::vector<const step *>> &per_run) {
    // Sets `high` and `band` in the caller's plot, so it has to run before cost_run draws into it.
    // It looks at the costs of all runs, which puts them on one common scale.
    const int32_t invalid = cost_of(-1);
    double cost_high = 0;
    bool any_invalid = false;
    for (const auto &steps : per_run) {
        for (const step *s : steps) {
            std::vector<int32_t> all = s->earlier_path_costs;
            for (const auto &cost : {s->published, s->path_cost}) {
                if (cost)
                    all.push_back(*cost);
            }
            for (int32_t cost : all) {
                // Costs from the invalid bound upwards do not stretch the scale; they only cause
                // the band to be kept.
                if (cost < invalid)
                    cost_high = std::max(cost_high, static_cast<double>(cost));
                any_invalid = any_invalid || cost >= invalid;
            }
        }
    }
    // At least 100, with a tenth of headroom, so a plot without real costs still has a usable
    // scale. A highest cost of 400 becomes 440, the grid step 200 and the top 600.
    costs.high = rounded_up(std::max(cost_high, 100.0) * 1.1);
    costs.band = any_invalid ? INVALID_BAND + BAND_GAP : 0;
    frame(out, costs, "path cost: published (line, o update), set on the bridge (dotted, v)");
}

// A held value as a step line from each change to the next, and on to the
// plot's end.
void held_line(std::string &out, const plot &costs,
               const std::vector<std::pair<uint64_t, int32_t>> &changes, const char *colour,
               double width, const char *dash) {
    if (changes.empty())
        return;
    std::string points;
    for (size_t k = 0; k < changes.size(); ++k) {
        double x = costs.x(changes[k].first);
        // The old height is carried to the new time first, which makes the corner. Two changes at
        // the same time give a vertical stroke.
        if (k > 0)
            points += format("%.1f,%.1f ", x, cost_y(costs, changes[k - 1].second));
        points += format("%.1f,%.1f ", x, cost_y(costs, changes[k].second));
    }
    // The last value holds to the end of the plot, even if its run's steps end sooner. `back`
    // relies on the check for an empty list above.
    points += format("%.1f,%.1f ", costs.x(costs.end), cost_y(costs, changes.back().second));
    out += format("<polyline fill='none' stroke='%s' stroke-width='%.1f'%s points='", colour, width,
                  dash) +
           points + "'/>\n";
}

// One run's costs: the published one with a circle at each update, the one
// set on the bridge dotted with a triangle where it was set, and their legend.
void cost_run(std::string &out, const plot &costs, const std::vector<const step *> &steps,
              size_t run, const std::string &tag) {
    const char *colour = RUN_COLOURS[run % RUN_COLOURS.size()];
    const char *dash = dash_of(run);
    std::vector<std::pair<uint64_t, int32_t>> published;
    std::vector<std::pair<uint64_t, int32_t>> set;
    for (const step *s : steps) {
        if (s->published)
            published.push_back({s->time_ms, *s->published});
        // The earlier costs of a step go in before its final one, so that the final one is what
        // held_line carries on. All of them share the step's time.
        for (int32_t cost : s->earlier_path_costs)
            set.push_back({s->time_ms, cost});
        if (s->path_cost)
            set.push_back({s->time_ms, *s->path_cost});
    }
    // SVG paints in document order: the lines come first so that the circles and triangles lie on
    // top of them.
    held_line(out, costs, published, colour, 2, dash);
    held_line(out, costs, set, colour, 1.2, " stroke-dasharray='1.5,2.5'");
    for (const auto &[time, cost] : published)
        out += format("<circle cx='%.1f' cy='%.1f' r='3.2' fill='white' stroke='%s' "
                      "stroke-width='1.5'/>\n",
                      costs.x(time), cost_y(costs, cost), colour);
    for (const auto &[time, cost] : set)
        out += format("<path d='M%.1f,%.1f l-5,-9 h10 z' fill='%s'/>\n", costs.x(time),
                      cost_y(costs, cost) - 1, colour);
    // Four legend rows per run: the first takes rows 0 to 3, the second 4 to 7.
    const int row = static_cast<int>(4 * run);
    legend(out, costs, row, colour, "published" + tag, dash);
    legend(out, costs, row + 1, colour, "on the bridge" + tag, " stroke-dasharray='1.5,2.5'");
    marker_legend(out, costs, row + 2, colour, "update" + tag, false);
    marker_legend(out, costs, row + 3, colour, "cost set" + tag, true);
}

// The values drawn, in the plots' units.
std::optional<double> phy_of(const step &s) {
    // The PHY rates are held in kbit/s and drawn in Mbit/s: 866700 becomes 866.7. The UDP rates
    // below are drawn as they stand.
    return s.phyrate ? std::optional<double>(*s.phyrate / 1000.0) : std::nullopt;
}
std::optional<double> mean_phy_of(const step &s) {
    return s.mean_phyrate ? std::optional<double>(*s.mean_phyrate / 1000.0) : std::nullopt;
}
std::optional<double> udp_of(const step &s) {
    return s.udprate ? std::optional<double>(*s.udprate) : std::nullopt;
}
std::optional<double> mean_udp_of(const step &s) {
    return s.mean_udprate ? std::optional<double>(*s.mean_udprate) : std::nullopt;
}
std::optional<double> accepted_of(const step &s) {
    // The accepted rate is a plain number in each step, so the sample decides whether it is shown.
    // Its line breaks in the same places as the samples do.
    return s.udprate ? std::optional<double>(s.accepted_udprate) : std::nullopt;
}

// The document's start and the heading that names the runs.
std::string document_head(const std::vector<run> &runs, double height) {
    // The text passes through format, so a literal percent sign has to be doubled.
    std::string out = format("<?xml version='1.0' encoding='UTF-8'?>\n"
                             "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
                             "viewBox='0 0 %.0f %.0f' font-family='sans-serif'>\n"
                             "<rect width='100%%' height='100%%' fill='white'/>\n",
                             WIDTH, height, WIDTH, height);
    std::string heading = "trelmo-replay:";
    for (size_t i = 0; i < runs.size(); ++i)
        heading += format(" %s size %u, minimum %u", i == 0 ? "" : " against", runs[i].used.size,
                          runs[i].used.minimum);
    return out + format("<text x='%.1f' y='24' font-size='15'>%s</text>\n", LEFT,
                        escaped(heading).c_str());
}

} // namespace

// Collects the ports and the time range of all runs first, because the picture's height and the
// common time axis must be known before anything is written. Then it draws three plots per port
// from top to bottom.
std::string svg(const std::vector<run> &runs) {
    std::vector<std::string> ports;
    // The set finds duplicates, while `ports` keeps the order in which the ports first appear.
    std::set<std::string> listed;
    std::vector<std::map<std::string, std::vector<const step *>>> grouped;
    uint64_t start = UINT64_MAX;
    uint64_t end = 0;
    for (const run &r : runs) {
        grouped.push_back(steps_by_port(r));
        for (const std::string &p : r.ports) {
            if (listed.insert(p).second)
                ports.push_back(p);
        }
        for (const step &s : r.steps) {
            start = std::min(start, s.time_ms);
            end = std::max(end, s.time_ms);
        }
    }
    // A single point in time would make the axis zero wide and `x` divide by zero, so it is given
    // one millisecond.
    if (end <= start)
        end = start + 1;

    // 30 + 3 x 154 = 492 units per port. With the 50 at the top, a picture of one port is 542
    // high; without ports the room for one is kept.
    const double port_height = PORT_TITLE + 3 * (PLOT_HEIGHT + PLOT_GAP);
    const double height =
        TOP + port_height * static_cast<double>(std::max<size_t>(ports.size(), 1));
    std::string out = document_head(runs, height);

    // Made once here, since dots, line and top_of take a `value_of` by reference and would
    // otherwise build a new one at each call.
    const value_of phy = phy_of;
    const value_of mean_phy = mean_phy_of;
    const value_of udp = udp_of;
    const value_of mean_udp = mean_udp_of;
    const value_of accepted = accepted_of;

    double y0 = TOP;
    for (const std::string &port : ports) {
        std::vector<std::vector<const step *>> per_run;
        for (const auto &by_port : grouped) {
            auto it = by_port.find(port);
            // A run that lacks the port gets an empty list rather than none, so that `per_run[i]`
            // still belongs to `runs[i]`.
            per_run.push_back(it == by_port.end() ? std::vector<const step *>{} : it->second);
        }
        // The raw samples and both rate scales come from the first run; the other runs add their
        // means and accepted rates to these plots.
        const std::vector<const step *> &first = per_run.front();
        out += format("<text x='10' y='%.1f' font-size='14' font-weight='bold'>%s</text>\n",
                      y0 + 16, escaped(port).c_str());

        plot rates{y0 + PORT_TITLE + 14, 0, 1, start, end};
        rates.high = rounded_up(top_of(first, phy, 1));
        frame(out, rates, "PHY rate, Mbit/s");
        dots(out, rates, first, phy, SAMPLE_COLOUR);
        legend(out, rates, 0, SAMPLE_COLOUR, "samples", "");

        plot udps{rates.top + PLOT_HEIGHT + PLOT_GAP, 0, 1, start, end};
        udps.high = rounded_up(top_of(first, udp, 1));
        frame(out, udps, "UDP rate, Mbit/s");
        dots(out, udps, first, udp, SAMPLE_COLOUR);
        legend(out, udps, 0, SAMPLE_COLOUR, "samples", "");

        plot costs{udps.top + PLOT_HEIGHT + PLOT_GAP, 0, 1, start, end};
        // Comes before the loop because it fixes the scale that cost_run draws on.
        cost_frame(out, costs, per_run);
        for (size_t i = 0; i < runs.size(); ++i) {
            const char *colour = RUN_COLOURS[i % RUN_COLOURS.size()];
            const char *dash = dash_of(i);
            const auto &steps = per_run[i];
            // Every panel names the runs alike.
            std::string tag = runs.size() > 1 ? " " + runs[i].used.label : std::string();
            line(out, rates, steps, mean_phy, colour, 1.2, false, dash);
            legend(out, rates, static_cast<int>(1 + i), colour, "mean" + tag, dash);
            line(out, udps, steps, mean_udp, colour, 1.0, false, " stroke-opacity='0.5'");
            line(out, udps, steps, accepted, colour, 2.2, true, dash);
            // Row 0 holds the samples, then two rows follow per run: 1 and 2 for the first, 3 and
            // 4 for the second.
            legend(out, udps, static_cast<int>(1 + 2 * i), colour, "mean" + tag,
                   " stroke-opacity='0.5'");
            legend(out, udps, static_cast<int>(2 + 2 * i), colour, "accepted" + tag, dash);
            cost_run(out, costs, steps, i, tag);
        }
        y0 += port_height;
    }
    out += "</svg>\n";
    return out;
}

} // namespace replay
