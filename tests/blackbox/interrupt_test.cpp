// Stop signals (Ctrl-C, timeout, a closed terminal) while vellcopy works:
// a temporary file must never outlive the run, and the old slot stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "sandbox.hpp"

using namespace bb;

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool has_temp_file(const std::string& store) {
    for (const auto& name : list_dir(store)) {
        if (name.starts_with(".s.tmp-")) return true;
    }
    return false;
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

    // Copies the large input into "s" and sends `signal` while the temporary
    // file exists: the copy is stopped in that state first, so the signal
    // cannot come late. Tried again (with the old slot back) when the stop
    // came after the rename; empty when it never came in time.
    std::optional<Outcome> interrupt_write(int signal, bool hangup_ignored) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            bool in_window = false;
            Outcome result = interrupt_write_once(signal, hangup_ignored, in_window);
            if (in_window) return result;
            if (sb().copy("s", "old").status != 0) break;
        }
        return std::nullopt;
    }

    Outcome interrupt_write_once(int signal, bool hangup_ignored, bool& in_window) {
        Invocation inv{.program = "vellcopy", .args = {"s"}, .child_setup = [&] {
            ::dup2(::open(input_.c_str(), O_RDONLY), 0);
            const rlimit no_core{0, 0};  // SIGQUIT would leave a core file in the test's folder
            ::setrlimit(RLIMIT_CORE, &no_core);
            for (const int stop : STOP_SIGNALS) ::signal(stop, SIG_DFL);
            if (hangup_ignored) ::signal(SIGHUP, SIG_IGN);
        }};
        inv.on_start = [&](pid_t pid) {
            in_window = wait_for([&] { return has_temp_file(sb().store_dir()); });
            ::kill(pid, SIGSTOP);
            int status = 0;
            ::waitpid(pid, &status, WUNTRACED);
            in_window = in_window && WIFSTOPPED(status) && has_temp_file(sb().store_dir());
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
        };
        return sb().run(inv);
    }

    std::string input_;
};

}  // namespace

TEST_F(Interrupts, StopSignalDuringTheWriteRemovesTheTempFile) {
    for (const int signal : STOP_SIGNALS) {
        const auto result = interrupt_write(signal, false);
        ASSERT_TRUE(result) << "never caught the write phase for " << strsignal(signal);
        EXPECT_EQ(result->signal, signal) << strsignal(signal) << " status " << result->status << result->err;
        EXPECT_EQ(result->err, "") << strsignal(signal);
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << strsignal(signal);
        EXPECT_EQ(read_file(sb().slot_path("s")), "old") << strsignal(signal);
    }
}

TEST_F(Interrupts, HangupIgnoredAtStartStaysIgnored) {
    const auto result = interrupt_write(SIGHUP, true);
    ASSERT_TRUE(result) << "never caught the write phase";
    EXPECT_EQ(result->signal, 0);
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    struct stat status {};
    ::stat(sb().slot_path("s").c_str(), &status);
    EXPECT_EQ(status.st_size, off_t{384} << 20);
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
