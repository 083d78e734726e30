// Runs the real programs in a private mount namespace, with a fresh
// temporary directory bound over /run/user, so no case ever sees the
// caller's own store.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bb {

// The programs under test carry sanitizers, which reserve vast address
// space and do not mix with valgrind.
#ifdef VELL_SANITIZED
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// An unprivileged uid for cases whose refusal root would override.
inline constexpr uid_t OTHER_UID = 4242;

struct Outcome {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

enum class Input { Pipe, File };

struct Invocation {
    std::string program{};  // "vellcopy" or "vellpaste"
    std::vector<std::string> args{};
    std::optional<std::string> argv0{};
    std::string input{};
    Input input_kind = Input::Pipe;
    std::optional<uid_t> uid{};              // run as this uid instead of the caller's
    mode_t umask = 022;
    std::vector<std::string> strace{};       // run under strace with these options
    std::vector<std::string> wrapper{};      // or under this command (found on PATH)
    std::function<void()> child_setup{};     // in the child, right before exec
    std::function<void(pid_t)> on_start{};   // in the test, once the child runs
    int timeout_seconds = 120;
};

// The programs under test are those this suite was built with or, when
// VELL_PROGRAMS_BUILD_DIR names another build tree of the same source (a
// cross build), the files at the same place in that tree.
std::string programs_build_dir();
std::string program_file(const std::string& built);
// The programs under test are for another architecture than this suite,
// so every run of them goes through qemu-user (binfmt_misc).
bool emulated();

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Empty when the namespace works; otherwise why cases must be skipped.
    static std::string unavailable_reason();

    uid_t uid() const { return uid_; }
    std::string runtime_dir(uid_t uid) const;
    std::string store_dir(uid_t uid) const { return runtime_dir(uid) + "/vellcopy"; }
    std::string store_dir() const { return store_dir(uid_); }
    std::string slot_path(const std::string& name) const { return store_dir() + "/" + name; }
    void make_runtime_dir(uid_t uid, mode_t mode = 0700) const;
    // A world-writable folder outside the store, for files the cases need.
    std::string scratch(const std::string& name) const;
    std::string binary(const std::string& program) const;
    // A copy of a built program in the sandbox, where another uid can run it.
    std::string install_binary(const std::string& built, const std::string& program) const;
    // A home folder of `uid`'s own in the scratch folder.
    std::string make_home(uid_t uid) const;

    Outcome run(const Invocation& invocation) const;
    Outcome copy(const std::string& name, const std::string& input) const;
    Outcome paste(const std::string& name) const;

private:
    std::string root_;
    uid_t uid_;
};

// Each black-box case gets its own sandbox; skipped with the reason when
// no private namespace can be had.
class BlackBox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { sandbox_.reset(); }
    Sandbox& sb() { return *sandbox_; }
    // Skips the case unless another uid can be switched to.
    bool can_switch_uid();
    bool has_strace();
    // Skips what follows, printing why, when the programs run emulated.
    bool native(const char* why);
    // Whether `program` is on PATH; when not, says that what needs it is
    // skipped.
    bool needs(const std::string& program);
    bool needs(const std::vector<const char*>& programs);

private:
    std::unique_ptr<Sandbox> sandbox_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600);
std::vector<std::string> list_dir(const std::string& path);
mode_t mode_of(const std::string& path);
bool exists(const std::string& path);
std::string random_bytes(std::size_t count, unsigned seed);
// The shell finds `program`: the cases of a tool that is missing skip.
bool on_path(const std::string& program);
// The environment of a program in the test user's session: the caller's
// without its own session (displays, runtime directory, home, X
// authority), then the test user's runtime directory and home, then `extra`.
std::vector<std::string> session_environment(const std::string& runtime, const std::string& home,
                                             const std::vector<std::string>& extra);
// Pointers to the words, for exec, the last one null.
std::vector<char*> exec_vector(std::vector<std::string>& words);

}  // namespace bb
