// Termination signals (Ctrl-C, timeout, a closed terminal, a resource
// limit, a fault) while vellcopy works: a temporary file must never outlive
// the run, and the old slot stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sandbox.hpp"

using namespace bb;

namespace {

// Every catchable signal whose default action ends the process, but SIGPIPE
// (ignored by both programs for the whole run) and SIGXFSZ (its own case),
// and a sample of the real-time ones.
std::vector<int> termination_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
                                SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (const int real_time : {SIGRTMIN, SIGRTMIN + 1, (SIGRTMIN + SIGRTMAX) / 2, SIGRTMAX}) signals.push_back(real_time);
    return signals;
}

std::string signal_name(int signal) { return std::to_string(signal) + " (" + strsignal(signal) + ")"; }

bool has_temp_file(const std::string& store) {
    for (const auto& name : list_dir(store)) {
        if (name.starts_with(".s.tmp-")) return true;
    }
    return false;
}

// So that each case waits for its own temporary file, whatever an earlier
// case left.
void remove_temp_files(const std::string& store) {
    for (const auto& name : list_dir(store)) {
        if (name.starts_with(".s.tmp-")) ::unlink((store + "/" + name).c_str());
    }
}

template <class Ready>
bool wait_for(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The field after the command name in /proc/PID/stat; the name may hold
// blanks and parentheses, so it is found from the last one.
std::string stat_fields(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(") ");
    return end == std::string::npos ? "" : stat.substr(end + 2);
}

bool is_stopped(pid_t pid) { return stat_fields(pid).starts_with("T "); }

// Whether the started process has ended, left for the harness to collect.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The one child of `parent`, or 0.
pid_t child_of(pid_t parent) {
    for (const auto& name : list_dir("/proc")) {
        const pid_t pid = std::atoi(name.c_str());
        if (pid <= 0) continue;
        const std::string fields = stat_fields(pid);  // state, then the parent
        if (fields.size() > 2 && std::atoi(fields.c_str() + 2) == parent) return pid;
    }
    return 0;
}

struct Interruption {
    int signal;
    bool hangup_ignored = false;
    // The signal sent is itself ignored at start.
    bool ignored = false;
    // Run as the first process of a new PID namespace, as in a container.
    bool pid_namespace = false;
};

class Interrupts : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        // The write phase of a large input is the window; memory keeps it
        // short of the disk and the same on every machine.
        const std::string runtime = sb().runtime_dir(sb().uid());
        if (sb().uid() == 0) ::mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=1g,mode=0700");
        input_ = sb().scratch("large");
        const int fd = ::open(input_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{384} << 20), 0);  // sparse: cheap to make, slow enough to write
        ::close(fd);
        ASSERT_EQ(sb().copy("s", "old").status, 0);
    }

    // Copies the large input into "s" and sends the signal while the
    // temporary file exists: the copy is stopped in that state first, so
    // the signal cannot come late. Tried again (with the old slot back)
    // when the stop came after the rename; empty when it never came in time.
    std::optional<Outcome> interrupt_write(const Interruption& how) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            bool in_window = false;
            Outcome result = interrupt_write_once(how, in_window);
            if (in_window) return result;
            if (sb().copy("s", "old").status != 0) break;
        }
        return std::nullopt;
    }

    Outcome interrupt_write_once(const Interruption& how, bool& in_window) {
        remove_temp_files(sb().store_dir());
        const std::vector<int> all = termination_signals();  // made before fork
        Invocation inv{.program = "vellcopy", .args = {"s"}, .child_setup = [&] {
            ::dup2(::open(input_.c_str(), O_RDONLY), 0);
            // 1 rather than 0: the kernel skips a core handler behind a pipe
            // only for this value, and the fault signals dump core.
            const rlimit no_core{1, 1};
            ::setrlimit(RLIMIT_CORE, &no_core);
            for (const int signal : all) ::signal(signal, SIG_DFL);
            if (how.hangup_ignored) ::signal(SIGHUP, SIG_IGN);
            if (how.ignored) ::signal(how.signal, SIG_IGN);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }};
        // Bounded: a copy that goes on writing after the signal shows as a
        // failed rename long before this.
        inv.timeout_seconds = 60;
        if (how.pid_namespace) inv.wrapper = pid_namespace();
        inv.on_start = [&](pid_t pid) {
            in_window = wait_for([&] { return has_temp_file(sb().store_dir()) || has_ended(pid); }) &&
                        !has_ended(pid);
            // From outside, SIGSTOP always reaches a namespace's first
            // process, and other signals do once it handles them.
            const pid_t copy = how.pid_namespace ? child_of(pid) : pid;
            if (copy <= 0) {
                in_window = false;
                return;
            }
            ::kill(copy, SIGSTOP);
            in_window = in_window && wait_for([&] { return is_stopped(copy) || has_ended(pid); }) &&
                        has_temp_file(sb().store_dir());
            ::kill(copy, how.signal);
            ::kill(copy, SIGCONT);
        };
        return sb().run(inv);
    }

    // The command that starts the program as the first process of a new
    // PID namespace, as a container does.
    std::vector<std::string> pid_namespace() {
        std::vector<std::string> words = {"unshare", "--pid", "--fork"};
        // Without root, a user namespace of its own gives the right to
        // make a PID namespace; the uid stays the same inside.
        if (sb().uid() != 0) {
            words.insert(words.begin() + 1, {"--user", "--map-user=" + std::to_string(sb().uid()),
                                             "--map-group=" + std::to_string(::getegid())});
        }
        return words;
    }

    std::string input_;
};

}  // namespace

TEST_F(Interrupts, TerminationSignalDuringTheWriteRemovesTheTempFile) {
    // qemu-user keeps the first two real-time signals of the host for
    // itself, so sent from outside they never reach the program as these;
    // and a fault signal sent from outside now and then crashes qemu itself
    // before the program sees it.
    const bool all_signals =
        native("two real-time signals are its own and fault signals can crash it; those are left out");
    const auto left_out = [all_signals](int signal) {
        if (all_signals) return false;
        for (const int fault : {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV}) {
            if (signal == fault) return true;
        }
        return signal == SIGRTMIN || signal == SIGRTMIN + 1;
    };
    for (const int signal : termination_signals()) {
        if (left_out(signal)) continue;
        const auto result = interrupt_write({.signal = signal});
        ASSERT_TRUE(result) << "never caught the write phase for " << signal_name(signal);
        EXPECT_EQ(result->signal, signal) << signal_name(signal) << " status " << result->status << result->err;
        EXPECT_EQ(result->err, "") << signal_name(signal);
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << signal_name(signal);
        EXPECT_EQ(read_file(sb().slot_path("s")), "old") << signal_name(signal);
    }
}

TEST_F(Interrupts, HangupIgnoredAtStartStaysIgnored) {
    const auto result = interrupt_write({.signal = SIGHUP, .hangup_ignored = true});
    ASSERT_TRUE(result) << "never caught the write phase";
    EXPECT_EQ(result->signal, 0);
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    struct stat status {};
    ::stat(sb().slot_path("s").c_str(), &status);
    EXPECT_EQ(status.st_size, off_t{384} << 20);
}

// Held back while the file is written, a signal ignored at start still
// waits as pending; it must not count as one that ends the copy.
TEST_F(Interrupts, SignalIgnoredAtStartAndSentDuringTheWriteChangesNothing) {
    std::vector<int> signals = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1};
    // qemu-user moves the real-time signals of the host around.
    if (!emulated()) signals.push_back(SIGRTMIN + 2);
    for (const int signal : signals) {
        const auto result = interrupt_write({.signal = signal, .ignored = true});
        ASSERT_TRUE(result) << "never caught the write phase for " << signal_name(signal);
        EXPECT_EQ(result->signal, 0) << signal_name(signal);
        EXPECT_EQ(result->status, 0) << signal_name(signal) << result->err;
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << signal_name(signal);
        struct stat status {};
        ::stat(sb().slot_path("s").c_str(), &status);
        EXPECT_EQ(status.st_size, off_t{384} << 20) << signal_name(signal);
        ASSERT_EQ(sb().copy("s", "old").status, 0);
    }
}

// in place, and the copy still ends by the signal.
TEST_F(Interrupts, SignalDuringTheRenameIsHandledAfterIt) {
    if (!has_strace()) return;
    Invocation inv{.program = "vellcopy", .args = {"s"}, .input = "new", .input_kind = Input::File,
                   .strace = {"-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                              "inject=rename,renameat,renameat2:delay_exit=500000"}};
    inv.on_start = [&](pid_t pid) {
        // The slot is new once the rename has happened; the copy is then
        // held at the end of that call.
        if (!wait_for([&] { return read_file(sb().slot_path("s")) == "new" || has_ended(pid); })) return;
        if (const pid_t copy = child_of(pid); copy > 0) ::kill(copy, SIGTERM);
    };
    const Outcome result = sb().run(inv);
    EXPECT_EQ(result.signal, SIGTERM) << "status " << result.status << result.err;
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    EXPECT_EQ(read_file(sb().slot_path("s")), "new");
}

// The first process of a PID namespace ignores SIGTERM and SIGINT at their
// default action, so the re-raised signal cannot end it; it must end
// itself rather than go on writing a file that no longer has a name.
TEST_F(Interrupts, FirstProcessOfAPidNamespaceEndsAfterTheRemoval) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    // qemu-user answers a signal left at its default action by re-raising
    // it on itself and waiting for it, which as a first process is forever.
    if (!native("it waits forever for a default-action signal as the first process of a PID namespace")) return;
    for (const int signal : {SIGTERM, SIGINT}) {
        const auto result = interrupt_write({.signal = signal, .pid_namespace = true});
        ASSERT_TRUE(result) << "never caught the write phase for " << signal_name(signal);
        EXPECT_FALSE(result->timed_out) << signal_name(signal);
        // unshare passes on the exit status of the process it started.
        EXPECT_EQ(result->status, 128 + signal) << signal_name(signal) << " signal " << result->signal << result->err;
        EXPECT_EQ(result->err, "") << signal_name(signal);
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << signal_name(signal);
        EXPECT_EQ(read_file(sb().slot_path("s")), "old") << signal_name(signal);
    }
}

// A write past `ulimit -f` fails with EFBIG and is reported like any other
// failed write, whether SIGXFSZ was at its default or ignored at start.
TEST_F(Interrupts, FileSizeLimitIsAnOrdinaryWriteFailure) {
    for (const bool ignored_at_start : {false, true}) {
        Invocation inv{.program = "vellcopy", .args = {"s"}, .input = std::string(1 << 20, 'x'), .child_setup = [&] {
            const rlimit ten_blocks{10 << 10, 10 << 10};
            ::setrlimit(RLIMIT_FSIZE, &ten_blocks);
            ::signal(SIGXFSZ, ignored_at_start ? SIG_IGN : SIG_DFL);
        }};
        const Outcome result = sb().run(inv);
        EXPECT_EQ(result.signal, 0) << ignored_at_start;
        EXPECT_EQ(result.status, 1) << ignored_at_start;
        EXPECT_EQ(result.err, "copy: Daten konnten nicht in die temporäre Ablage geschrieben werden: "
                              "File too large (os error 27)\n") << ignored_at_start;
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << ignored_at_start;
        EXPECT_EQ(read_file(sb().slot_path("s")), "old") << ignored_at_start;
    }
}

// Held with the others rather than ignored, a SIGXFSZ that another process
// sends is a termination signal like any other; only the one that comes
// with a failed write is not.
TEST_F(Interrupts, FileSizeSignalSentDuringTheWriteRemovesTheTempFile) {
    const auto result = interrupt_write({.signal = SIGXFSZ});
    ASSERT_TRUE(result) << "never caught the write phase";
    EXPECT_EQ(result->signal, SIGXFSZ) << "status " << result->status << result->err;
    EXPECT_EQ(result->err, "");
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    EXPECT_EQ(read_file(sb().slot_path("s")), "old");
}

TEST_F(Interrupts, InterruptWhileReadingTheInputTouchesNothing) {
    ::unlink(sb().slot_path("s").c_str());
    ::rmdir(sb().store_dir().c_str());
    // The program holds its own pipe's write end, so its read never ends.
    Invocation inv{.program = "vellcopy", .args = {"s"}, .child_setup = [] {
        int never[2];
        if (::pipe(never) == 0) ::dup2(never[0], 0);
        ::signal(SIGINT, SIG_DFL);
    }};
    inv.on_start = [](pid_t pid) {
        // Blocked in read(0, ...): system call 0 on x86-64, 63 on arm64.
        const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
        wait_for([&] {
            const std::string call = read_file(syscall_file);
            return call.starts_with("0 0x0 ") || call.starts_with("63 0x0 ");
        });
        ::kill(pid, SIGINT);
    };
    const Outcome result = sb().run(inv);
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_FALSE(exists(sb().store_dir()));
}

// There, SIGINT and SIGTERM at their default action would do nothing at
// all, so the copy catches them: one during the read ends it at once, the
// old slot untouched, and one during the rename ends it after the rename,
// the new slot in place; both with status 128 plus the signal.
TEST_F(Interrupts, FirstProcessOfAPidNamespaceEndsOnASignalDuringTheRead) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    if (!native("it waits forever for a default-action signal as the first process of a PID namespace")) return;
    Invocation inv{.program = "vellcopy", .args = {"s"}, .wrapper = pid_namespace(), .child_setup = [] {
        int never[2];
        if (::pipe(never) == 0) ::dup2(never[0], 0);
        ::signal(SIGINT, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }};
    inv.timeout_seconds = 60;
    inv.on_start = [](pid_t pid) {
        pid_t copy = 0;
        wait_for([&] {
            copy = child_of(pid);
            const std::string call = copy > 0 ? read_file("/proc/" + std::to_string(copy) + "/syscall") : "";
            return call.starts_with("0 0x0 ") || call.starts_with("63 0x0 ") || has_ended(pid);
        });
        if (copy > 0) ::kill(copy, SIGINT);
    };
    const Outcome result = sb().run(inv);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 128 + SIGINT) << "signal " << result.signal << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    EXPECT_EQ(read_file(sb().slot_path("s")), "old");
}

TEST_F(Interrupts, FirstProcessOfAPidNamespaceSignalledDuringTheRenameEndsAfterIt) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    if (!has_strace()) return;
    Invocation inv{.program = "vellcopy", .args = {"s"}, .input = "new", .input_kind = Input::File,
                   .strace = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                              "inject=rename,renameat,renameat2:delay_exit=500000"}};
    for (const auto& word : pid_namespace()) inv.strace.push_back(word);
    inv.timeout_seconds = 60;
    inv.on_start = [&](pid_t pid) {
        if (!wait_for([&] { return read_file(sb().slot_path("s")) == "new" || has_ended(pid); })) return;
        // strace, then unshare, then the copy.
        if (const pid_t copy = child_of(child_of(pid)); copy > 0) ::kill(copy, SIGTERM);
    };
    const Outcome result = sb().run(inv);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 128 + SIGTERM) << "signal " << result.signal << result.err;
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    EXPECT_EQ(read_file(sb().slot_path("s")), "new");
}

// The kernel refuses none of the signal calls a copy makes, but one that
// fails all the same must not be read as if it had answered: no signal
// came, and none was held. A small copy then ends with an ordinary status,
// as the first process of a PID namespace too (which sets actions), leaves
// no temporary file, and the slot is either all old or all new.
TEST_F(Interrupts, FailingSignalCallsEndACopyWithAnOrdinaryStatus) {
    if (!has_strace()) return;
    const bool namespaces = ::access("/usr/bin/unshare", X_OK) == 0;
    if (!namespaces) std::cout << "[  SKIPPED ] unshare is not installed: only the plain runs\n";
    for (const std::string call : {"rt_sigpending", "rt_sigprocmask", "rt_sigaction"}) {
        // unshare's child makes calls of its own before it starts the copy.
        for (const std::string when : {"1", "2", "3", "4", "5", "2+", "1+"}) {
            for (const bool first_process : {false, true}) {
                if (first_process && !namespaces) continue;
                ASSERT_EQ(sb().copy("s", "old").status, 0);
                Invocation inv{.program = "vellcopy", .args = {"s"}, .input = "new", .input_kind = Input::File,
                               .strace = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                          "inject=" + call + ":error=EINVAL:when=" + when}};
                if (first_process) {
                    for (const auto& word : pid_namespace()) inv.strace.push_back(word);
                }
                inv.timeout_seconds = 60;
                const Outcome result = sb().run(inv);
                const std::string what = call + " failing at " + when + (first_process ? " as first process" : "");
                EXPECT_FALSE(result.timed_out) << what;
                EXPECT_EQ(result.signal, 0) << what;
                EXPECT_TRUE(result.status >= 0 && result.status <= 2)
                    << what << ": status " << result.status << ": " << result.err;
                EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << what;
                EXPECT_EQ(read_file(sb().slot_path("s")), result.status == 0 ? "new" : "old") << what;
            }
        }
    }
}

// Held by the mask instead of caught, the termination signals cost a
// small copy four system calls, and no handler at all; a handler per
// signal would cost one call each on every run.
TEST_F(BlackBox, ASmallCopyInstallsNoSignalHandlerAndMakesFewSystemCalls) {
    if (!has_strace()) return;
    ASSERT_EQ(sb().copy("s", "old").status, 0);
    const std::string trace = sb().scratch("small-copy.trace");
    const Outcome result = sb().run({.program = "vellcopy", .args = {"s"}, .input = "abc", .input_kind = Input::File,
                                     .strace = {"-f", "-qq", "-o", trace}});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(read_file(sb().slot_path("s")), "abc");
    std::istringstream lines(read_file(trace));
    int calls = 0, actions = 0;
    std::string handlers;
    for (std::string line; std::getline(lines, line);) {
        const auto call = line.find_first_not_of("0123456789 ");  // after the process id
        if (call == std::string::npos || line.compare(call, 3, "+++") == 0 || line.compare(call, 3, "---") == 0) {
            continue;
        }
        ++calls;
        if (line.compare(call, 13, "rt_sigaction(") != 0) continue;
        ++actions;
        const auto handler = line.find("sa_handler=");
        if (handler != std::string::npos && line.compare(handler, 18, "sa_handler=SIG_IGN") != 0 &&
            line.compare(handler, 18, "sa_handler=SIG_DFL") != 0) {
            handlers += line + '\n';
        }
    }
    EXPECT_EQ(handlers, "");
    // SIGPIPE ignored for the run, and at most SIGXFSZ set and put back.
    EXPECT_LE(actions, 3);
    EXPECT_LE(calls, 48) << read_file(trace);
    EXPECT_GT(calls, 10) << "the trace holds no calls";
}
