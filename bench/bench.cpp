// Benchmarks of both programs against a baseline measured in the same run.
// Each scenario alternates ours and the baseline and reports the median of
// the per-pair ratios. Runs in a private mount namespace on tmpfs, so the
// caller's store is never touched. Usage: vellbench BIN_DIR [--quick]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string WORK = "/run/user/bench";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vellbench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// One process of a pipeline. Empty paths mean: connect to the neighbour.
struct Stage {
    std::vector<std::string> argv;
    std::string in;   // file to read, "" = previous stage's pipe (or /dev/null first)
    std::string out;  // file to write (truncated), "" = next stage's pipe
};

struct Timing {
    double seconds;
    long max_rss_kib;  // of the first stage
};

Timing run(const std::vector<Stage>& stages) {
    std::vector<pid_t> pids;
    int previous = -1;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        int pipe_fds[2] = {-1, -1};
        const bool piped = stages[i].out.empty() && i + 1 < stages.size();
        if (piped && ::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
        const pid_t pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            int in = previous;
            if (!stages[i].in.empty()) in = ::open(stages[i].in.c_str(), O_RDONLY);
            if (in < 0) in = ::open("/dev/null", O_RDONLY);
            int out = piped ? pipe_fds[1] : ::open(stages[i].out.empty() ? "/dev/null" : stages[i].out.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(126);
            std::vector<char*> argv;
            for (const auto& word : stages[i].argv) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (previous >= 0) ::close(previous);
        if (piped) {
            ::close(pipe_fds[1]);
            previous = pipe_fds[0];
        } else {
            previous = -1;
        }
        pids.push_back(pid);
    }
    Timing timing{0, 0};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        rusage usage{};
        if (::wait4(pids[i], &status, 0, &usage) < 0) die("wait4");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "vellbench: %s failed (status %d)\n", stages[i].argv[0].c_str(), status);
            std::exit(1);
        }
        if (i == 0) timing.max_rss_kib = usage.ru_maxrss;
    }
    timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return timing;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Scenario {
    std::string name;
    std::string baseline_name;
    std::vector<Stage> ours;
    std::vector<Stage> baseline;
    int pairs;
    std::string target;  // for the table
    std::function<void()> reset = [] {};  // between runs, not timed
};

struct Row {
    std::string name, baseline, target;
    int pairs;
    double ours_median, baseline_median, ratio;
    long ours_rss_kib;
};

Row measure(const Scenario& s) {
    std::vector<double> ours, base, ratios;
    long rss = 0;
    for (int i = 0; i < s.pairs; ++i) {
        s.reset();
        const Timing a = run(s.ours);
        s.reset();
        const Timing b = run(s.baseline);
        ours.push_back(a.seconds);
        base.push_back(b.seconds);
        ratios.push_back(a.seconds / b.seconds);
        rss = std::max(rss, a.max_rss_kib);
    }
    return {s.name, s.baseline_name, s.target, s.pairs, median(ours), median(base), median(ratios), rss};
}

void write_file(const std::string& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die(path);
    std::vector<char> block(1 << 20);
    unsigned state = 12345;
    for (char& c : block) c = static_cast<char>(state = state * 1103515245 + 12345);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(block.size(), size - done);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
        done += n;
        block[done % block.size()] ^= 0x5A;
    }
    ::close(fd);
}

void enter_sandbox() {
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS) (run as root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private");
    ::mkdir("/run/user", 0755);
    if (::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755,size=90%") != 0) die("tmpfs on /run/user");
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(WORK.c_str(), 0700);
}

void print_row(const Row& r) {
    std::printf("| %-44s | %-34s | %5d | %9.4f | %9.4f | %6.3f | %-6s |\n", r.name.c_str(), r.baseline.c_str(), r.pairs,
                r.ours_median, r.baseline_median, r.ratio, r.target.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vellbench BIN_DIR [--quick]\n");
        return 2;
    }
    const std::string bin = argv[1];
    const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
    const std::string copy = bin + "/vellcopy", paste = bin + "/vellpaste";
    enter_sandbox();
    ::signal(SIGPIPE, SIG_IGN);

    const std::size_t big = quick ? (64u << 20) : (1u << 30);
    const int big_pairs = quick ? 3 : 7;
    const int small_pairs = quick ? 50 : 400;
    const std::string store = "/run/user/" + std::to_string(::getuid()) + "/vellcopy";
    const std::string src = WORK + "/src", out = WORK + "/out", small = WORK + "/small";
    write_file(src, big);
    run({{{copy, "big"}, src, ""}});
    {
        const int fd = ::open(small.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, "abc", 3) != 3) die("small");
        ::close(fd);
    }
    run({{{copy, "s"}, small, ""}});
    const std::string slot = store + "/big", small_slot = store + "/s";
    // Outputs of earlier runs would otherwise pile up in memory.
    const auto drop_outputs = [=] {
        ::unlink(out.c_str());
        ::unlink((store + "/p").c_str());
    };
    const std::string gib = quick ? "64 MiB" : "1 GiB";

    // Measured before the scenarios, while this process is still small:
    // a child's peak RSS starts from its parent's at fork.
    // Peak memory: the paste into a pipe, and the copy from a pipe (the
    // second stage there, so measured on its own).
    const Timing paste_rss = run({{{paste, "big"}, "", ""}, {{"cat"}, "", "/dev/null"}});
    drop_outputs();
    const int fd = ::open(src.c_str(), O_RDONLY);
    long copy_rss = 0;
    {
        int p[2];
        if (::pipe(p) != 0) die("pipe");
        const pid_t feeder = ::fork();
        if (feeder == 0) {
            ::dup2(fd, 0);
            ::dup2(p[1], 1);
            ::execlp("cat", "cat", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(p[0], 0);
            ::execl(copy.c_str(), copy.c_str(), "p", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[0]);
        int status;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        ::waitpid(feeder, &status, 0);
        copy_rss = usage.ru_maxrss;
    }
    ::close(fd);
    std::printf("| %-44s | %-34s | %5s | %9s | %9s | %6s | %-6s |\n", "scenario", "baseline", "pairs", "ours [s]",
                "base [s]", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(36, '-').c_str(),
                std::string(7, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                std::string(8, '-').c_str(), std::string(8, '-').c_str());

    std::vector<Scenario> scenarios = {
        {"paste " + gib + " into a regular file", "cat slot > file", {{{paste, "big"}, "", out}},
         {{{"cat", slot}, "", out}}, big_pairs, "<=1.05", drop_outputs},
        {"paste " + gib + " into a pipe (cat > /dev/null)", "cat slot | cat > /dev/null",
         {{{paste, "big"}, "", ""}, {{"cat"}, "", "/dev/null"}}, {{{"cat", slot}, "", ""}, {{"cat"}, "", "/dev/null"}},
         big_pairs, "<=1.05"},
        {"paste " + gib + " to /dev/null", "cat slot > /dev/null", {{{paste, "big"}, "", "/dev/null"}},
         {{{"cat", slot}, "", "/dev/null"}}, big_pairs, "<=0.5"},
        {"copy " + gib + " from a pipe", "cat src | cat > file", {{{"cat", src}, "", ""}, {{copy, "p"}, "", ""}},
         {{{"cat", src}, "", ""}, {{"cat"}, "", out}}, big_pairs, "<=1.5", drop_outputs},
        {"copy " + gib + " from a regular file", "cat file > file2", {{{copy, "p"}, src, ""}},
         {{{"cat", src}, "", out}}, big_pairs, "<=1.5", drop_outputs},
        {"copy 3 bytes, one process", "cat small > file", {{{copy, "p"}, small, ""}}, {{{"cat", small}, "", out}},
         small_pairs, "<=0.8"},
        {"paste 3 bytes, one process", "cat small", {{{paste, "s"}, "", "/dev/null"}},
         {{{"cat", small_slot}, "", "/dev/null"}}, small_pairs, "<=0.7"},
    };
    std::vector<Row> rows;
    for (const auto& scenario : scenarios) {
        rows.push_back(measure(scenario));
        print_row(rows.back());
    }

    // The peer that people use for named buffers today: a running tmux
    // server's buffers. Ratio = ours / tmux, same input and sink.
    if (::access("/usr/bin/tmux", X_OK) == 0) {
        const std::string sock = WORK + "/tmux.sock", mid = WORK + "/mid";
        write_file(mid, std::min<std::size_t>(big, 100u << 20));
        const std::string mid_label = big < (100u << 20) ? gib : "100 MiB";
        run({{{"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "bench"}, "", "/dev/null"}});
        run({{{"tmux", "-S", sock, "load-buffer", "-b", "mid", "-"}, mid, ""}});
        run({{{"tmux", "-S", sock, "load-buffer", "-b", "small", "-"}, small, ""}});
        run({{{copy, "mid"}, mid, ""}});
        const int peer_small = quick ? 30 : 300, peer_big = quick ? 3 : 7;
        const std::vector<Scenario> peer = {
            {"peer: store 3 bytes", "tmux load-buffer -b NAME -", {{{copy, "q"}, small, ""}},
             {{{"tmux", "-S", sock, "load-buffer", "-b", "q", "-"}, small, ""}}, peer_small, "-"},
            {"peer: paste 3 bytes", "tmux save-buffer -b NAME -", {{{paste, "s"}, "", "/dev/null"}},
             {{{"tmux", "-S", sock, "save-buffer", "-b", "small", "-"}, "", "/dev/null"}}, peer_small, "-"},
            {"peer: store " + mid_label, "tmux load-buffer -b NAME -", {{{copy, "q"}, mid, ""}},
             {{{"tmux", "-S", sock, "load-buffer", "-b", "q", "-"}, mid, ""}}, peer_big, "-"},
            {"peer: paste " + mid_label, "tmux save-buffer -b NAME -", {{{paste, "mid"}, "", "/dev/null"}},
             {{{"tmux", "-S", sock, "save-buffer", "-b", "mid", "-"}, "", "/dev/null"}}, peer_big, "-"},
        };
        for (const auto& scenario : peer) print_row(measure(scenario));
        run({{{"tmux", "-S", sock, "kill-server"}, "", "/dev/null"}});
    } else {
        std::printf("| %-44s | %-34s | %5s | %9s | %9s | %6s | %-6s |\n", "peer: tmux not installed", "-", "-", "-",
                    "-", "-", "-");
    }

    const double input_kib = static_cast<double>(big) / 1024;
    std::printf("| %-44s | %-34s | %5d | %9s | %9s | %6.3f | %-6s |\n", "peak RSS, paste into a pipe [MiB]",
                "absolute", 1, "", "", paste_rss.max_rss_kib / 1024.0, "<=4");
    std::printf("| %-44s | %-34s | %5d | %9s | %9s | %6.4f | %-6s |\n", "peak RSS, copy from a pipe / input",
                "input size", 1, "", "", copy_rss / input_kib, "see *");
    std::printf("\n* target: peak RSS <= 1.02 x input + 4 MiB; measured %.1f MiB for %.0f MiB input, limit %.1f MiB\n",
                copy_rss / 1024.0, input_kib / 1024, 1.02 * input_kib / 1024 + 4);
    return 0;
}
