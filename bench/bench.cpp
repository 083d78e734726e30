// Benchmarks of both programs against baselines measured in the same run.
// Each scenario alternates ours and the baseline and reports the median of
// the per-pair ratios; the size sweep rotates ours, cat, the floor (the
// prescribed steps alone, bench/floor.cpp) and tmux at each size from 3
// bytes to 1 GiB. Runs in a private mount namespace on tmpfs, so the
// caller's store is never touched.
// Usage: vellbench BIN_DIR [--quick] [--tsv FILE] [--only TEXT]
// (--only: just the scenarios of the first table whose name holds TEXT,
// and no size sweep; the rows through ssh of the push when "push" holds
// it, or of the fetch alone for "fetch")
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "stats.hpp"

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
    Timing timing{0};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        if (::waitpid(pids[i], &status, 0) < 0) die("waitpid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "vellbench: %s failed (status %d)\n", stages[i].argv[0].c_str(), status);
            std::exit(1);
        }
    }
    timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return timing;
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
    double ratio_q1, ratio_q3;  // the spread of the per-pair ratios
};

Row measure(const Scenario& s) {
    std::vector<double> ours, base, ratios;
    // One untimed pair first: the first touch of a file or of fresh memory
    // costs more on the first run, and that is not what is compared.
    s.reset();
    run(s.ours);
    s.reset();
    run(s.baseline);
    // Which of the two runs first alternates too: on a virtual machine the
    // second of two large runs in a row can take twice as long as the first
    // (fresh memory from the host, measured), whichever program it is.
    for (int i = 0; i < s.pairs; ++i) {
        Timing a{}, b{};
        for (const bool ours_now : {i % 2 == 0, i % 2 != 0}) {
            s.reset();
            (ours_now ? a : b) = run(ours_now ? s.ours : s.baseline);
        }
        ours.push_back(a.seconds);
        base.push_back(b.seconds);
        ratios.push_back(a.seconds / b.seconds);
    }
    return {s.name,         s.baseline_name,          s.target,
            s.pairs,        median(ours),             median(base),
            median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75)};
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
    std::printf("| %-44s | %-34s | %5d | %9.4f | %9.4f | %6.3f | %5.3f-%5.3f | %-6s |\n", r.name.c_str(),
                r.baseline.c_str(), r.pairs, r.ours_median, r.baseline_median, r.ratio, r.ratio_q1, r.ratio_q3,
                r.target.c_str());
    std::fflush(stdout);
}

// Peak RSS in KiB of the process as /usr/bin/time reports it: a fresh,
// small parent, so nothing of this process's own memory is counted.
long peak_rss_kib(std::vector<Stage> stages, std::size_t measured) {
    const std::string report = WORK + "/rss";
    auto& argv = stages[measured].argv;
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
    run(stages);
    std::ifstream in(report);
    long kib = 0;
    in >> kib;
    return kib;
}

std::string size_label(std::size_t bytes) {
    if (bytes >= (1u << 30)) return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10)) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// One operation at one size: ours and each baseline in rotation, so every
// round gives one pair per baseline, taken close together in time.
struct Sweep {
    std::string op;  // "copy" or "paste"
    std::vector<std::string> names;   // ours first
    std::vector<std::vector<Stage>> commands;
    std::function<void()> reset;
    std::size_t ours_stage;  // the stage of commands[0] that is ours, for its peak RSS
};

struct SweepResult {
    std::vector<double> medians;  // seconds, per command
    std::vector<double> ratios;   // ours / command, per command (1 for ours)
};

SweepResult measure_sweep(const Sweep& sweep, int rounds) {
    const std::size_t n = sweep.commands.size();
    std::vector<std::vector<double>> times(n), ratios(n);
    for (const auto& command : sweep.commands) {  // untimed, as in measure()
        sweep.reset();
        run(command);
    }
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> t(n);
        // Each round starts with the next command, for the reason measure() gives.
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(round)) % n;
            sweep.reset();
            t[i] = run(sweep.commands[i]).seconds;
            times[i].push_back(t[i]);
        }
        for (std::size_t i = 0; i < n; ++i) ratios[i].push_back(t[0] / t[i]);
    }
    SweepResult result;
    for (std::size_t i = 0; i < n; ++i) {
        result.medians.push_back(median(times[i]));
        result.ratios.push_back(median(ratios[i]));
    }
    return result;
}

int rounds_for(std::size_t bytes, bool quick) {
    if (quick) return bytes >= (16u << 20) ? 3 : 20;
    if (bytes <= (64u << 10)) return 200;
    if (bytes <= (1u << 20)) return 60;
    if (bytes <= (16u << 20)) return 15;
    if (bytes <= (128u << 20)) return 9;
    return 7;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchOptions options =
        parse_bench_options(argc, argv, "vellbench BIN_DIR [--quick] [--tsv FILE] [--only TEXT]", {"--tsv", "--only"});
    const std::string bin = options.dir;
    const bool quick = options.has("--quick");
    const std::string tsv_path = options.value("--tsv");
    const std::string only = options.value("--only");
    // Opened before the sandbox, where the caller's path still means what it says.
    std::FILE* tsv = tsv_path.empty() ? nullptr : std::fopen(tsv_path.c_str(), "w");
    if (!tsv_path.empty() && tsv == nullptr) die(tsv_path);
    const std::string copy = bin + "/vellcopy", paste = bin + "/vellpaste", floor = bin + "/bench/vellfloor";
    const bool have_tmux = ::access("/usr/bin/tmux", X_OK) == 0;
    enter_sandbox();
    ::signal(SIGPIPE, SIG_IGN);

    const std::size_t big = quick ? (64u << 20) : (1u << 30);
    // Fresh memory costs erratically much on some virtual machines (0.9 to
    // 1.9 s for the same 1 GiB copy, measured): more pairs keep the median
    // steady.
    const int big_pairs = quick ? 3 : 11;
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
    const std::string slot = store + "/big", small_slot = store + "/s", floor_target = WORK + "/floor";
    // Outputs of earlier runs would otherwise pile up in memory.
    const auto drop_outputs = [=] {
        ::unlink(out.c_str());
        ::unlink((store + "/p").c_str());
        ::unlink(floor_target.c_str());
    };
    const std::string gib = quick ? "64 MiB" : "1 GiB";

    const long paste_rss = peak_rss_kib({{{paste, "big"}, "", ""}, {{"cat"}, "", "/dev/null"}}, 0);
    const long copy_rss = peak_rss_kib({{{"cat", src}, "", ""}, {{copy, "p"}, "", ""}}, 1);
    drop_outputs();
    std::printf("| %-44s | %-34s | %5s | %9s | %9s | %6s | %-11s | %-6s |\n", "scenario", "baseline", "pairs",
                "ours [s]", "base [s]", "ratio", "pairs q1-q3", "target");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(36, '-').c_str(),
                std::string(7, '-').c_str(), std::string(11, '-').c_str(), std::string(11, '-').c_str(),
                std::string(8, '-').c_str(), std::string(13, '-').c_str(), std::string(8, '-').c_str());

    // The copy's floor is the prescribed work itself: all of the input in
    // memory before a fresh file is written, flushed and renamed. cat
    // streams through a small buffer and is shown for users, not as a goal.
    std::vector<Scenario> scenarios = {
        {"paste " + gib + " into a regular file", "cat slot > file", {{{paste, "big"}, "", out}},
         {{{"cat", slot}, "", out}}, big_pairs, "<=1.05", drop_outputs},
        {"paste " + gib + " into a pipe (cat > /dev/null)", "cat slot | cat > /dev/null",
         {{{paste, "big"}, "", ""}, {{"cat"}, "", "/dev/null"}}, {{{"cat", slot}, "", ""}, {{"cat"}, "", "/dev/null"}},
         big_pairs, "<=1.05"},
        {"paste " + gib + " to /dev/null", "cat slot > /dev/null", {{{paste, "big"}, "", "/dev/null"}},
         {{{"cat", slot}, "", "/dev/null"}}, big_pairs, "<=0.5"},
        {"copy " + gib + " from a pipe", "floor: cat src | vellfloor copy",
         {{{"cat", src}, "", ""}, {{copy, "p"}, "", ""}}, {{{"cat", src}, "", ""}, {{floor, "copy", floor_target}, "", ""}},
         big_pairs, "<=1.05", drop_outputs},
        {"copy " + gib + " from a regular file", "floor: vellfloor copy < file", {{{copy, "p"}, src, ""}},
         {{{floor, "copy", floor_target}, src, ""}}, big_pairs, "<=1.05", drop_outputs},
        {"copy " + gib + " from a pipe", "cat src | cat > file", {{{"cat", src}, "", ""}, {{copy, "p"}, "", ""}},
         {{{"cat", src}, "", ""}, {{"cat"}, "", out}}, big_pairs, "info", drop_outputs},
        {"copy " + gib + " from a regular file", "cat file > file2", {{{copy, "p"}, src, ""}},
         {{{"cat", src}, "", out}}, big_pairs, "info", drop_outputs},
        {"copy 3 bytes, one process", "cat small > file", {{{copy, "p"}, small, ""}}, {{{"cat", small}, "", out}},
         small_pairs, "<=0.8"},
        // A small copy is nearly all start-up and the steps themselves, so
        // this is where the cost of any set-up shows.
        {"copy 3 bytes, one process", "floor: vellfloor copy < small", {{{copy, "p"}, small, ""}},
         {{{floor, "copy", floor_target}, small, ""}}, small_pairs, "<=1.02", drop_outputs},
        {"paste 3 bytes, one process", "cat small", {{{paste, "s"}, "", "/dev/null"}},
         {{{"cat", small_slot}, "", "/dev/null"}}, small_pairs, "<=0.7"},
    };
    for (const auto& scenario : scenarios) {
        if (scenario.name.find(only) != std::string::npos) print_row(measure(scenario));
    }

    const double input_kib = static_cast<double>(big) / 1024;
    std::printf("| %-44s | %-34s | %5d | %9s | %9s | %6.3f | %-11s | %-6s |\n", "peak RSS, paste into a pipe [MiB]",
                "absolute", 1, "", "", paste_rss / 1024.0, "", "<=4");
    std::printf("| %-44s | %-34s | %5d | %9s | %9s | %6.4f | %-11s | %-6s |\n", "peak RSS, copy from a pipe / input",
                "input size", 1, "", "", copy_rss / input_kib, "", "see *");
    std::printf("\n* target: peak RSS <= 1.02 x input + 4 MiB; measured %.1f MiB for %.0f MiB input, limit %.1f MiB\n",
                copy_rss / 1024.0, input_kib / 1024, 1.02 * input_kib / 1024 + 4);
    ::unlink(src.c_str());
    ::unlink(slot.c_str());
    // The push and the fetch through ssh, in a program of its own inside
    // this sandbox; `--only push` or `--only fetch` runs either alone.
    const bool push_rows = std::string("push").find(only) != std::string::npos;
    if (push_rows || only == "fetch") {
        std::fflush(stdout);
        const std::string rows = only.empty() ? "" : push_rows ? " --only push" : " --only fetch";
        if (std::system((bin + "/bench/vellremotebench " + bin + (quick ? " --quick" : "") + rows).c_str()) != 0) {
            std::exit(1);
        }
    }
    if (!only.empty()) return 0;

    // How cost grows with size: copy from a pipe and paste into a pipe, the
    // way a pipeline uses them, against cat, the floor and a running tmux
    // server's buffers (the peer people use for named buffers today).
    const std::string sock = WORK + "/tmux.sock";
    if (have_tmux) run({{{"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "bench"}, "", "/dev/null"}});
    std::vector<std::size_t> sizes = {3, 4u << 10, 64u << 10, 1u << 20, 16u << 20, 128u << 20, 1u << 30};
    if (quick) sizes.pop_back();
    std::printf("\nSize sweep: median seconds of each command; ratio = median of ours / baseline over alternating "
                "rounds; peak RSS of ours from /usr/bin/time.\n\n");
    std::printf("| %-5s | %-7s | %6s | %10s | %10s | %10s | %10s | %7s | %7s | %7s | %9s |\n", "op", "size", "rounds",
                "ours [s]", "cat [s]", "floor [s]", "tmux [s]", "/cat", "/floor", "/tmux", "RSS [MiB]");
    std::printf("|-------|---------|--------|------------|------------|------------|------------|---------|---------|"
                "---------|-----------|\n");
    for (const std::size_t size : sizes) {
        const std::string input = WORK + "/sweep-in", sweep_slot = store + "/z";
        write_file(input, size);
        run({{{copy, "z"}, input, ""}});
        if (have_tmux) run({{{"tmux", "-S", sock, "load-buffer", "-b", "z", "-"}, input, ""}});
        Sweep copies{"copy", {"ours", "cat", "floor"},
                     {{{{"cat", input}, "", ""}, {{copy, "p"}, "", ""}},
                      {{{"cat", input}, "", ""}, {{"cat"}, "", out}},
                      {{{"cat", input}, "", ""}, {{floor, "copy", floor_target}, "", ""}}},
                     drop_outputs, 1};
        Sweep pastes{"paste", {"ours", "cat", "floor"},
                     {{{{paste, "z"}, "", ""}, {{"cat"}, "", "/dev/null"}},
                      {{{"cat", sweep_slot}, "", ""}, {{"cat"}, "", "/dev/null"}},
                      {{{floor, "paste", sweep_slot}, "", ""}, {{"cat"}, "", "/dev/null"}}},
                     [] {}, 0};
        if (have_tmux) {
            copies.names.push_back("tmux");
            copies.commands.push_back({{{"cat", input}, "", ""}, {{"tmux", "-S", sock, "load-buffer", "-b", "q", "-"}, "", ""}});
            pastes.names.push_back("tmux");
            pastes.commands.push_back(
                {{{"tmux", "-S", sock, "save-buffer", "-b", "z", "-"}, "", ""}, {{"cat"}, "", "/dev/null"}});
        }
        const int rounds = rounds_for(size, quick);
        for (const Sweep* sweep : {&copies, &pastes}) {
            const SweepResult result = measure_sweep(*sweep, rounds);
            const long rss = peak_rss_kib(sweep->commands[0], sweep->ours_stage);
            drop_outputs();
            const auto cell = [&](std::size_t i, bool ratio) {
                char text[32] = "-";
                if (i < result.medians.size()) {
                    std::snprintf(text, sizeof text, ratio ? "%.3f" : "%.6f", ratio ? result.ratios[i] : result.medians[i]);
                }
                return std::string(text);
            };
            std::printf("| %-5s | %-7s | %6d | %10s | %10s | %10s | %10s | %7s | %7s | %7s | %9.2f |\n",
                        sweep->op.c_str(), size_label(size).c_str(), rounds, cell(0, false).c_str(),
                        cell(1, false).c_str(), cell(2, false).c_str(), cell(3, false).c_str(), cell(1, true).c_str(),
                        cell(2, true).c_str(), cell(3, true).c_str(), rss / 1024.0);
            std::fflush(stdout);
            if (tsv != nullptr) {
                for (std::size_t i = 0; i < result.medians.size(); ++i) {
                    std::fprintf(tsv, "%s\t%zu\t%s\t%.9f\n", sweep->op.c_str(), size, sweep->names[i].c_str(),
                                 result.medians[i]);
                }
                std::fprintf(tsv, "%s-rss\t%zu\tours\t%ld\n", sweep->op.c_str(), size, rss);
            }
        }
        ::unlink(input.c_str());
        ::unlink(sweep_slot.c_str());
        if (have_tmux) run({{{"tmux", "-S", sock, "delete-buffer", "-b", "z"}, "", "/dev/null"}});
    }
    if (have_tmux) run({{{"tmux", "-S", sock, "kill-server"}, "", "/dev/null"}});
    if (tsv != nullptr) std::fclose(tsv);
    return 0;
}
