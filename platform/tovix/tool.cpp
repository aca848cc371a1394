// tovix: listen to, send and pipe messages on the bus from the command line.
#include "platform/tovix.h"
#include "platform/tovix/wire.h"
#include "platform/bus_access.h"
#include "platform/c_ptr.h"

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// stdin is read in lines; a line longer than the largest message it can
// describe is refused rather than buffered without end.
constexpr size_t LINE_MAX_BYTES = 16 + TOVIX_NAME_MAX + TOVIX_EVENT_MAX + TOVIX_PAYLOAD_MAX;

using client_ptr = c_owner<tovix_client, tovix_client_destroy>;

void usage() {
    fprintf(stderr, "usage: tovix [--name NAME] listen EVENT...\n"
                    "       tovix [--name NAME] send EVENT TEXT\n"
                    "       tovix [--name NAME] send-to DEST EVENT TEXT\n"
                    "       tovix [--name NAME] pipe [EVENT...]\n"
                    "pipe reads lines \"send EVENT TEXT\" or \"send-to DEST EVENT TEXT\".\n");
}

// Runs right after a failed create, while errno still holds its cause. EACCES can mean two things,
// a socket this user may not open or a name kept for others, so the socket is checked first and
// the name is blamed only when the socket is not the obstacle.
void report_connect_failure() {
    // Saved before anything else runs, since the socket check and fprintf may both change errno.
    int error = errno;
    if (error == EACCES && bus_socket_refuses_user(wire_socket_path()))
        fprintf(stderr,
                "tovix: no permission to use the bus at %s (root and the members of the "
                "socket's group may)\n",
                wire_socket_path());
    else if (error == EADDRINUSE)
        fprintf(stderr, "tovix: the client name is taken\n");
    else if (error == EACCES)
        fprintf(stderr, "tovix: the client name is reserved to other users\n");
    else if (error == EMSGSIZE || error == EINVAL)
        fprintf(stderr, "tovix: invalid client name\n");
    else
        fprintf(stderr, "tovix: can't connect to the bus at %s: %s\n", wire_socket_path(),
                strerror(error));
}

// Without a name of the user's: one of our own, unique among the clients.
client_ptr connect_as(const char *name) {
    // A name the user chose is tried once: a clash is reported, not worked around with another
    // name.
    if (name) {
        client_ptr c(tovix_client_create(name));
        if (!c)
            report_connect_failure();
        return c;
    }
    // With process id 4711 the names tried are tovix-4711, then tovix-4711-1 up to tovix-4711-7.
    // Only a taken name leads to another try; any other error would meet the next name as well.
    for (int attempt = 0; attempt < 8; attempt++) {
        std::string own = "tovix-" + std::to_string(getpid());
        // Appended apart: GCC 12 warns falsely (-Wrestrict) about
        // `"-" + std::string` at -O3.
        if (attempt) {
            own += '-';
            own += std::to_string(attempt);
        }
        client_ptr c(tovix_client_create(own.c_str()));
        if (c)
            return c;
        if (errno != EADDRINUSE)
            break;
    }
    report_connect_failure();
    return nullptr;
}

// Newlines and backslashes escaped, so that each message is one line and
// the line reads back unambiguously.
void append_escaped(std::string &out, std::string_view text) {
    // The backslash needs its own escape: without it, a real newline and a text holding a
    // backslash followed by the letter n would print alike.
    for (char ch : text) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\\')
            out += "\\\\";
        else
            out += ch;
    }
}

// Writes SOURCE EVENT TEXT on one line. Names that pass wire_name_valid hold no blanks, so the
// text starts after the second blank, whatever blanks it holds itself. The buffer is static to
// keep its capacity between events, so two threads must not be in here at once.
int print_event(const tovix_event *ev) {
    static std::string line;
    line.clear();
    append_escaped(line, ev->source);
    line += ' ';
    append_escaped(line, ev->event);
    line += ' ';
    append_escaped(line, std::string_view(ev->payload, ev->text_len));
    line += '\n';
    // Flushed for each event, so that a program reading our output through a pipe sees it at once
    // and a failed write shows here instead of at exit.
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fflush(stdout) != 0) {
        fprintf(stderr, "tovix: can't write output: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// Prints every event that is ready. -1 when the connection is gone.
int drain_events(tovix_client *c) {
    for (;;) {
        tovix_event *ev = nullptr;
        // Timeout 0 takes only what is already there, so run_pipe can call this between reads of
        // stdin without getting stuck; run_listen passes -1 to wait.
        int n = tovix_client_wait_event(c, &ev, 0);
        if (n == 0)
            return 0;
        if (n < 0) {
            fprintf(stderr, "tovix: lost the connection to the bus: %s\n", strerror(errno));
            return -1;
        }
        if (print_event(ev) != 0)
            return -1;
    }
}

// Stops at the first name that fails. A count of 0, as for pipe without events, succeeds without a
// call.
int subscribe_all(tovix_client *c, char **events, int count) {
    for (int i = 0; i < count; i++) {
        if (tovix_client_subscribe(c, events[i]) != 0) {
            fprintf(stderr, "tovix: can't subscribe to %s: %s\n", events[i], strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Reads errno, so it must directly follow the failed send. ESRCH is taken as a missing receiver
// only when there is a destination.
void report_send_failure(const char *dest, const char *event) {
    if (dest && errno == ESRCH)
        fprintf(stderr, "tovix: no client named %s is connected\n", dest);
    else
        fprintf(stderr, "tovix: can't send %s: %s\n", event, strerror(errno));
}

int send_one(tovix_client *c, const char *dest, const char *event, const char *text) {
    // The text goes in as an argument of "%s", never as the format itself, so a percent sign in it
    // is sent as it stands.
    int r = dest ? tovix_client_put_string_to(c, dest, event, "%s", text)
                 : tovix_client_put_string(c, event, "%s", text);
    if (r != 0)
        report_send_failure(dest, event);
    return r == 0 ? 0 : -1;
}

// Returns only on failure, hence never 0; a listener that works runs until it is stopped from
// outside.
int run_listen(tovix_client *c, char **events, int count) {
    if (subscribe_all(c, events, count) != 0)
        return 1;
    for (;;) {
        tovix_event *ev = nullptr;
        int n = tovix_client_wait_event(c, &ev, -1);
        if (n < 0) {
            fprintf(stderr, "tovix: lost the connection to the bus: %s\n", strerror(errno));
            return 1;
        }
        if (n > 0 && print_event(ev) != 0)
            return 1;
    }
}

// Splits off the next blank-separated word of `rest`.
std::string next_word(std::string_view &rest) {
    // Exactly one blank is taken off. Two in a row therefore give an empty word, which pipe_line
    // refuses as a missing name, while extra blanks before the text stay part of it. Without a
    // blank the whole rest is the word.
    size_t end = rest.find(' ');
    std::string word(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return word;
}

// failed spoils the exit status but lets the following lines run; fatal ends the pipe at once.
enum class line_result { ok, failed, fatal };

// For "send-to bob door open now" the destination is bob, the event door and the text "open now".
// The text may be empty: "send door" is accepted. An empty line does nothing, but the caller has
// counted it.
line_result pipe_line(tovix_client *c, std::string_view line, unsigned number) {
    if (line.empty())
        return line_result::ok;
    std::string_view rest = line;
    std::string command = next_word(rest);
    std::string dest;
    if (command == "send-to")
        dest = next_word(rest);
    else if (command != "send") {
        fprintf(stderr, "tovix: line %u: unknown command\n", number);
        return line_result::failed;
    }
    std::string event = next_word(rest);
    if (event.empty() || (command == "send-to" && dest.empty())) {
        fprintf(stderr, "tovix: line %u: usage: send EVENT TEXT | send-to DEST EVENT TEXT\n",
                number);
        return line_result::failed;
    }
    std::string text(rest);
    if (send_one(c, dest.empty() ? nullptr : dest.c_str(), event.c_str(), text.c_str()) == 0)
        return line_result::ok;
    // A broker that did not answer in time keeps the connection: only this line failed.
    return errno == ENOTCONN || errno == ECONNRESET || errno == EPIPE ? line_result::fatal
                                                                      : line_result::failed;
}

// Acts on each complete line in `buf` and keeps the unfinished rest.
line_result pipe_lines(tovix_client *c, std::string &buf, unsigned &number, bool final) {
    line_result result = line_result::ok;
    size_t start = 0;
    for (;;) {
        size_t nl = buf.find('\n', start);
        // At end of input a last line without its newline still counts as a line. If the input
        // ended in a newline, nothing is left and no extra line is made up.
        if (nl == std::string::npos && !(final && start < buf.size()))
            break;
        size_t end = nl == std::string::npos ? buf.size() : nl;
        line_result r = pipe_line(c, std::string_view(buf).substr(start, end - start), ++number);
        if (r == line_result::fatal)
            return r;
        // A later good line does not clear an earlier failure.
        if (r == line_result::failed)
            result = r;
        // May pass the end by one: a final line of 8 bytes without newline gives end 8 and start
        // 9, hence the std::min below.
        start = end + 1;
        if (start >= buf.size())
            break;
    }
    buf.erase(0, std::min(start, buf.size()));
    // What is left is the start of one line whose newline has not come, not counted yet, hence
    // number + 1.
    if (buf.size() > LINE_MAX_BYTES) {
        fprintf(stderr, "tovix: line %u: too long\n", number + 1);
        return line_result::fatal;
    }
    return result;
}

int run_pipe(tovix_client *c, char **events, int count) {
    if (subscribe_all(c, events, count) != 0)
        return 1;
    std::string buf;
    unsigned number = 0;
    bool failed = false;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {tovix_client_fd(c), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "tovix: poll: %s\n", strerror(errno));
            return 1;
        }
        // Any bit counts, not just POLLIN, so a hangup also leads to the drain, which finds the
        // lost connection.
        if (fds[1].revents && drain_events(c) != 0)
            return 1;
        // A closed pipe may report POLLHUP without POLLIN; testing for any bit lets read return
        // the 0 that ends the loop.
        if (!fds[0].revents)
            continue;
        ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "tovix: can't read standard input: %s\n", strerror(errno));
            return 1;
        }
        buf.append(chunk, static_cast<size_t>(n));
        // A read of 0 bytes is the end of input: nothing was appended, and `final` releases the
        // unfinished line.
        line_result r = pipe_lines(c, buf, number, n == 0);
        if (r == line_result::fatal)
            return 1;
        failed |= r == line_result::failed;
        if (n == 0)
            break;
    }
    // Events that came in with the replies to our own messages.
    if (drain_events(c) != 0)
        return 1;
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    static const option options[] = {
        {"name", required_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char *name = nullptr;
    // "+": options end at the command, so a TEXT may begin with a dash.
    for (int opt; (opt = getopt_long(argc, argv, "+", options, nullptr)) != -1;) {
        if (opt == 'n') {
            name = optarg;
        } else if (opt == 'h') {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (optind >= argc) {
        usage();
        return 2;
    }
    std::string_view command = argv[optind];
    char **args = argv + optind + 1;
    // For "tovix --name x send E T", argc is 6 and optind 3, so args starts at E and count is 2.
    int count = argc - optind - 1;
    // Checked before connecting, so a usage mistake (status 2) never reaches the bus; failures
    // after this point give 1. A TEXT with blanks must be quoted in the shell to count as one
    // argument.
    bool ok = (command == "listen" && count >= 1) || (command == "send" && count == 2) ||
              (command == "send-to" && count == 3) || command == "pipe";
    if (!ok) {
        usage();
        return 2;
    }

    // Owns the connection until main returns; the functions below only borrow the pointer.
    client_ptr c = connect_as(name);
    if (!c)
        return 1;
    if (command == "listen")
        return run_listen(c.get(), args, count);
    if (command == "pipe")
        return run_pipe(c.get(), args, count);
    if (command == "send")
        return send_one(c.get(), nullptr, args[0], args[1]) == 0 ? 0 : 1;
    return send_one(c.get(), args[0], args[1], args[2]) == 0 ? 0 : 1;
}
