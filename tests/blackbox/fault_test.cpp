// Faults that are hard to provoke, injected into the real programs with
// strace: interrupted calls, failing flushes and renames, name collisions,
// writes that accept nothing, kernel transfers that are refused or end
// early, and a slot that ends short of its size.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <regex>

#include "sandbox.hpp"

using namespace bb;

namespace {

// Pairs one program run with the strace log it left. The trace is read only after the run has
// ended, so it covers the run from start to finish.
struct Traced {
    Outcome outcome;
    std::string trace;
};

// Fixture for tests that alter system call results through strace. An injected error or retval
// replaces the call: the kernel does not carry it out, and the program sees only the made-up
// result.
class Faults : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        // A skip in the base SetUp returns only from that function, so IsSkipped() has to be asked
        // here before strace is probed.
        if (!IsSkipped() && !has_strace()) GTEST_SKIP() << "no usable strace";
    }

    // Runs the program on one slot name with the given faults. Each injection becomes its own
    // option pair, so "write:error=EIO:when=1" is passed as -e inject=write:error=EIO:when=1. All
    // runs of a test share one trace file, so its text has to be copied out before the next run
    // replaces it.
    Traced run(const std::string& program, const std::string& name, const std::string& input,
               std::vector<std::string> injections, const std::string& trace_set = "all") {
        std::vector<std::string> options = {"-qq", "-e", "trace=" + trace_set, "-o", sb().scratch("trace")};
        for (auto& injection : injections) options.insert(options.end(), {"-e", "inject=" + injection});
        Invocation inv{.program = program, .args = {name}, .input = input, .strace = options};
        Traced traced{sb().run(inv), {}};
        traced.trace = read_file(sb().scratch("trace"));
        return traced;
    }

    // Counts occurrences by restarting one character after each hit, so overlapping matches count
    // too: "aa" occurs twice in "aaa".
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(Faults, InterruptedCallsAreRepeatedWhereTheyMayBe) {
    const std::string content = random_bytes(700000, 8);
    // Every other call of each kind is interrupted before it runs.
    const auto copied = run("vellcopy", "s", content, {"read,write,openat,chmod,fchmodat,fdatasync:error=EINTR:when=1+2"});
    ASSERT_EQ(copied.outcome.status, 0) << copied.outcome.err;
    // Proves that the faults really struck; without this, a run that met no interruption would
    // pass just as well.
    EXPECT_GT(count(copied.trace, "ERESTARTSYS") + count(copied.trace, "EINTR"), 4u);
    EXPECT_TRUE(read_file(sb().slot_path("s")) == content);

    const auto pasted = run("vellpaste", "s", "", {"read,write,openat:error=EINTR:when=1+2"});
    ASSERT_EQ(pasted.outcome.status, 0) << pasted.outcome.err;
    EXPECT_TRUE(pasted.outcome.out == content);

    const std::string out = sb().scratch("out");
    // Standard output is replaced by a regular file here, so that copy_file_range has a
    // destination it can work with. Only the copied bytes matter, hence the discarded trace.
    Invocation to_file{.program = "vellpaste", .args = {"s"},
                       .strace = {"-qq", "-o", "/dev/null", "-e", "inject=copy_file_range:error=EINTR:when=1+2"},
                       .child_setup = [&] { ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); }};
    EXPECT_EQ(sb().run(to_file).status, 0);
    EXPECT_TRUE(read_file(out) == content);
}

TEST_F(Faults, FailuresAfterTheTempFileExistsRemoveItAndKeepTheOldSlot) {
    struct Case {
        const char* what;
        std::vector<std::string> injections;
        std::string text;  // after "copy: "; {} is the temporary path
    };
    const std::string slot = sb().slot_path("s");
    // Ordered by how far the copy gets before it fails. The chmod case lets the first chmod
    // through and hits the second. A write that returns 0 has to end the run with an error, since
    // repeating it could go on forever. The three rename names cover whichever call the program
    // ends up using.
    const Case cases[] = {
        {"chmod of the temp file", {"chmod,fchmodat:error=EPERM:when=2"},
         "Temporäre Datei {} konnte nicht auf Modus 0600 gesetzt werden: Operation not permitted (os error 1)"},
        {"write fails", {"write:error=EIO:when=1"},
         "Daten konnten nicht in die temporäre Ablage geschrieben werden: Input/output error (os error 5)"},
        {"write accepts nothing", {"write:retval=0:when=1"},
         "Daten konnten nicht in die temporäre Ablage geschrieben werden: failed to write whole buffer"},
        {"fdatasync fails", {"fdatasync:error=EIO"},
         "Temporäre Ablage konnte nicht synchronisiert werden: Input/output error (os error 5)"},
        {"rename interrupted", {"rename,renameat,renameat2:error=EINTR"},
         "Ablage " + slot + " konnte nicht atomar ersetzt werden: Interrupted system call (os error 4)"},
    };
    // Every case starts from this slot: a failed copy must leave "old" in place, so the next case
    // finds the same state.
    ASSERT_EQ(sb().copy("s", "old").status, 0);
    for (const Case& c : cases) {
        const auto result = run("vellcopy", "s", "new content", c.injections);
        std::smatch temp;
        // Takes the temporary path from the trace, since its token differs from run to run.
        // Exactly 16 hex digits before the closing quote means the token without a dash, not the
        // fallback form.
        ASSERT_TRUE(std::regex_search(result.trace, temp, std::regex("\"(" + sb().store_dir() + "/\\.s\\.tmp-[0-9a-f]{16})\"")))
            << c.what;
        std::string expected = "copy: " + c.text + "\n";
        // Only the chmod message names the temporary path; the other texts hold no {} and stay as
        // they are.
        if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, temp[1].str());
        EXPECT_EQ(result.outcome.err, expected) << c.what;
        EXPECT_EQ(result.outcome.status, 1) << c.what;
        EXPECT_EQ(read_file(slot), "old") << c.what;
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"}) << c.what;
        // One unlink of exactly this path shows that the program itself cleaned up, and did so
        // once.
        EXPECT_EQ(count(result.trace, "unlink(\"" + temp[1].str()), 1u) << c.what;
        EXPECT_LE(count(result.trace, "rename"), 1u) << c.what;  // never repeated
    }
}

TEST_F(Faults, EightCollisionsExhaustTheAttempts) {
    // From the second open on, everything already exists: the random source
    // too, so the fallback token is drawn, and every temporary name.
    const auto result = run("vellcopy", "s", "x", {"openat:error=EEXIST:when=2+"});
    EXPECT_EQ(result.outcome.err, "copy: Nach 8 Versuchen konnte kein freier Name für eine temporäre Datei in " +
                                      sb().store_dir() + " gefunden werden: File exists (os error 17)\n");
    EXPECT_EQ(result.outcome.status, 1);
    // Each exclusive open in the trace is one attempt, so eight of them match the number in the
    // message.
    EXPECT_EQ(count(result.trace, "O_EXCL"), 8u);
    // Each attempt drew its own name.
    std::set<std::string> names;
    // The dash in the character class lets the whole fallback token match; without it the match
    // would stop at the first part and distinct names could look equal.
    const std::regex temp("\\.s\\.tmp-[0-9a-f-]+");
    for (auto it = std::sregex_iterator(result.trace.begin(), result.trace.end(), temp); it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    EXPECT_EQ(names.size(), 8u);
}

TEST_F(Faults, TempTokenFallsBackWithoutTheRandomSource) {
    // The fallback token has two hex parts joined by a dash, the second at least 12 digits long.
    // The flags and mode are matched too, so the fallback name must still be created exclusively
    // and with mode 0600.
    const std::regex fallback("\\.s\\.tmp-[0-9a-f]+-[0-9a-f]{12,}\", O_WRONLY\\|O_CREAT\\|O_EXCL\\|O_CLOEXEC, 0600");
    // The random source cannot be opened.
    auto result = run("vellcopy", "s", "x", {"openat:error=ENOENT:when=2"});
    EXPECT_EQ(result.outcome.status, 0) << result.outcome.err;
    EXPECT_TRUE(std::regex_search(result.trace, fallback)) << result.trace;

    // The random source ends at once.
    if (sb().uid() == 0) {
        Invocation inv{.program = "vellcopy", .args = {"t"}, .input = "y",
                       .strace = {"-qq", "-e", "trace=openat", "-o", sb().scratch("trace")},
                       .child_setup = [] {
                           // The mount namespace must come first and be made private before the
                           // bind mount, or the replaced /dev/urandom could spread to the host.
                           // Reading /dev/null gives end of file at once. Status 126 makes a
                           // failed setup show up as a test failure.
                           if (::unshare(CLONE_NEWNS) != 0 ||
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                               ::mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0) {
                               ::_exit(126);
                           }
                       }};
        EXPECT_EQ(sb().run(inv).status, 0);
        EXPECT_TRUE(std::regex_search(read_file(sb().scratch("trace")),
                                      std::regex("\\.t\\.tmp-[0-9a-f]+-[0-9a-f]{12,}\", O_WRONLY")));
    }
    EXPECT_EQ(read_file(sb().slot_path("s")), "x");
}

TEST_F(Faults, StatusFileThatCannotBeOpened) {
    // The status file is the program's first open, which the tests using when=2 also rely on.
    const auto result = run("vellcopy", "s", "x", {"openat:error=EACCES:when=1"});
    EXPECT_EQ(result.outcome.err, "copy: Die aktuelle Benutzer-ID konnte nicht ermittelt werden (/proc/self/status "
                                  "nicht lesbar): Permission denied (os error 13)\n");
    EXPECT_EQ(result.outcome.status, 1);
}

TEST_F(Faults, KernelTransfersThatRefuseOrEndEarlyHandOver) {
    const std::string content = random_bytes(1 << 20, 9);
    ASSERT_EQ(sb().copy("s", content).status, 0);
    const std::string out = sb().scratch("out");
    struct Case {
        std::vector<std::string> injections;
        std::vector<std::string> order;  // first appearance of each call
    };
    // Without a when part, a fault hits every call of that kind. The text ", 8192) = " stands for
    // the read loop, recognised by its buffer size.
    const Case cases[] = {
        {{"copy_file_range:error=ENOSYS"}, {"copy_file_range", "sendfile"}},
        {{"copy_file_range:error=EXDEV"}, {"copy_file_range", "sendfile"}},
        {{"copy_file_range:error=EXDEV", "sendfile:error=EINVAL"}, {"copy_file_range", "sendfile", ", 8192) = "}},
        // Ended at once, short of the slot's size, as some file systems do.
        {{"copy_file_range:retval=0"}, {"copy_file_range", "sendfile"}},
        {{"copy_file_range:retval=0", "sendfile:retval=0"}, {"copy_file_range", "sendfile", ", 8192) = "}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = {"-qq", "-e", "trace=copy_file_range,sendfile,read", "-o", sb().scratch("trace")};
        for (const auto& injection : c.injections) options.insert(options.end(), {"-e", "inject=" + injection});
        // O_TRUNC empties the file for each case, so the bytes of an earlier case cannot satisfy
        // the comparison.
        const auto result = sb().run({.program = "vellpaste", .args = {"s"}, .strace = options, .child_setup = [&] {
                                          ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                                      }});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(read_file(out) == content) << c.injections.front();
        const std::string trace = read_file(sb().scratch("trace"));
        std::size_t last = 0;
        for (const auto& call : c.order) {
            // find gives the first appearance, so the positions must not decrease along the list.
            // The status file is read earlier, so a read of 8192 bytes there would break this
            // order.
            const auto at = trace.find(call);
            ASSERT_NE(at, std::string::npos) << call;
            EXPECT_GE(at, last) << call;
            last = at;
        }
    }
}

TEST_F(Faults, StreamingFailuresShareOneText) {
    ASSERT_EQ(sb().copy("s", random_bytes(100000, 10)).status, 0);
    struct Case {
        std::string injection;
        std::string os_text;
    };
    // Reads 1 and 2 take the status file; the third is the slot's first.
    const Case cases[] = {
        {"read:error=EIO:when=3", "Input/output error (os error 5)"},
        {"write:retval=0:when=1", "failed to write whole buffer"},
        {"write:error=ENOSPC:when=2", "No space left on device (os error 28)"},
        // The loop is the last mechanism: its end of file, short of the
        // size the slot reported, is a failure.
        {"read:retval=0:when=3", "file ended before its reported size"},
    };
    for (const Case& c : cases) {
        const auto result = run("vellpaste", "s", "", {c.injection});
        EXPECT_EQ(result.outcome.err, "paste: Daten konnten nicht geschrieben werden: " + c.os_text + "\n") << c.injection;
        EXPECT_EQ(result.outcome.status, 1);
    }
}

TEST_F(Faults, ErrorLineSurvivesAnInterruptedWrite) {
    // The slot is missing, so nothing is written before the message and the first write is the
    // error line itself. The exact comparison demands that it arrive complete and only once.
    const auto result = run("vellpaste", "missing", "", {"write:error=EINTR:when=1"});
    EXPECT_EQ(result.outcome.err, "paste: Die Ablage 'missing' ist nicht vorhanden (Verzeichnis: " + sb().store_dir() + ").\n");
    EXPECT_EQ(result.outcome.status, 1);
}
