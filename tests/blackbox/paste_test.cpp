// vellpaste end to end: exact bytes to every kind of output, which kernel
// mechanism moved them, and every refusal.
#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "sandbox.hpp"

using namespace bb;

namespace {

// The transfer calls a trace shows, in the order of their first use.
std::vector<std::string> mechanisms(const std::string& trace) {
    // The result follows the order of the list below, with "read" last, and names each mechanism
    // at most once. Where a call stands in the trace plays no part, so expected values are written
    // in this fixed order.
    std::vector<std::string> seen;
    for (const std::string call : {"copy_file_range(", "sendfile(", "splice("}) {
        // The open bracket ties the match to a call and is cut off again before the name is
        // stored. A call that failed counts as well, because its return value is not looked at.
        if (trace.find(call) != std::string::npos) seen.push_back(call.substr(0, call.find('(')));
    }
    // Only the copy loop reads in blocks of this size.
    if (trace.find(", 8192) = ") != std::string::npos) seen.push_back("read");
    return seen;
}

// Each user appends "-o" and a scratch file, so that the trace stays out of the program's own
// stderr, which the tests compare.
const std::vector<std::string> TRACE_TRANSFERS = {"-qq", "-e", "trace=copy_file_range,sendfile,splice,read,write"};

}  // namespace

TEST_F(BlackBox, PastesExactBytesToEveryKindOfOutput) {
    if (!has_strace()) return;
    // 3145739 bytes are 384 blocks of 8192 and 11 bytes more, so a copy loop has to handle a short
    // last block.
    const std::string content = random_bytes(3 * 1024 * 1024 + 11, 5);
    ASSERT_EQ(sb().copy("s", content).status, 0);
    const std::string out_path = sb().scratch("out");
    // Runs one paste under strace with the output that setup puts on descriptor 1, and returns the
    // run together with the mechanisms found. All runs share one trace path, so the trace is read
    // before the next run starts.
    auto traced = [&](std::function<void()> setup) {
        auto options = TRACE_TRANSFERS;
        options.insert(options.end(), {"-o", sb().scratch("trace")});
        const auto result = sb().run({.program = "vellpaste", .args = {"s"}, .strace = options, .child_setup = setup});
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns a pair.
        EXPECT_EQ(result.status, 0) << result.err;
        return std::make_pair(result, mechanisms(read_file(sb().scratch("trace"))));
    };
    using M = std::vector<std::string>;

    // Regular file, fresh and opened for appending.
    auto [to_file, file_calls] = traced([&] { ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); });
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(read_file(out_path) == content);
    // Equality with a single name also proves that no other mechanism was needed for the rest of
    // the data.
    EXPECT_EQ(file_calls, M{"copy_file_range"});

    // copy_file_range refuses a target opened with O_APPEND, so this output cannot be served the
    // way the fresh file was. The prefix shows whether the bytes land behind what was already
    // there.
    write_file(out_path, "head:", 0600);
    auto [appended, append_calls] = traced([&] { ::dup2(::open(out_path.c_str(), O_WRONLY | O_APPEND), 1); });
    EXPECT_TRUE(read_file(out_path) == "head:" + content);

    // A pipe: the harness reads it; the regular slot file takes the loop.
    auto [to_pipe, pipe_calls] = traced({});
    // With an empty setup descriptor 1 stays as the harness made it, and the output arrives in the
    // result.
    EXPECT_TRUE(to_pipe.out == content);
    EXPECT_EQ(pipe_calls, M{"read"});

    // A socket, drained by a thread.
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of the program. The copy that dup2 makes on descriptor 1
    // does not inherit the flag and survives the exec.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string via_socket;
    // The reader has to run during the paste: 3 MiB do not fit into a socket buffer, and the
    // program would block in its write.
    std::thread drain([&] {
        char chunk[65536];
        for (ssize_t got; (got = ::read(pair[0], chunk, sizeof chunk)) > 0;) via_socket.append(chunk, got);
    });
    auto [to_socket, socket_calls] = traced([&] { ::dup2(pair[1], 1); });
    ::close(pair[1]);
    // The thread ends only when read returns 0, which needs every copy of pair[1] closed. Joining
    // before that close would hang.
    drain.join();
    ::close(pair[0]);
    EXPECT_TRUE(via_socket == content);
    EXPECT_EQ(socket_calls, M{"read"});

    // /dev/null, a character device: in the kernel.
    auto [to_null, null_calls] = traced([] { ::dup2(::open("/dev/null", O_WRONLY), 1); });
    // Nothing can be read back from /dev/null, so the exit status checked in traced and the
    // mechanism are all there is to compare.
    EXPECT_EQ(null_calls, M{"sendfile"});
}

TEST_F(BlackBox, PastesToATerminal) {
    // Short enough for the terminal's buffer, so the program can finish before the master is read.
    // The missing last newline shows whether one gets added.
    const std::string content = "line one\nline two without end";
    ASSERT_EQ(sb().copy("s", content).status, 0);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode turns off output processing. Without it the terminal would turn "\n" into "\r\n"
    // and the comparison at the end would fail.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    // The trace, where it can be had, shows the kernel moved the bytes.
    std::vector<std::string> trace;
    // Where strace cannot be used the list stays empty and the test goes on, since the bytes are
    // worth checking even without the mechanism.
    if (!SANITIZED && !emulated() && ::access("/usr/bin/strace", X_OK) == 0) {
        trace = TRACE_TRANSFERS;
        trace.insert(trace.end(), {"-o", sb().scratch("trace")});
    }
    const auto result = sb().run({.program = "vellpaste", .args = {"s"}, .strace = trace,
                                  .child_setup = [slave] { ::dup2(slave, 1); }});
    ::close(slave);
    if (!trace.empty()) {
        EXPECT_EQ(mechanisms(read_file(sb().scratch("trace"))), std::vector<std::string>{"sendfile"});
    }
    std::string seen;
    char chunk[4096];
    // On Linux a read from the master fails with EIO once no slave is open and the buffered data
    // is used up, so the loop ends on -1 as well as on 0. This depends on the slave being closed
    // above.
    for (ssize_t got; (got = ::read(master, chunk, sizeof chunk)) > 0;) seen.append(chunk, got);
    ::close(master);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(seen, content);
}

TEST_F(BlackBox, EmptySlotAndShortSlot) {
    // An empty slot that exists is a success without output, unlike a missing one, which exits
    // with 1.
    ASSERT_EQ(sb().copy("e", "").status, 0);
    ASSERT_EQ(sb().copy("h", "hi").status, 0);
    const auto empty = sb().paste("e");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    const auto hi = sb().paste("h");
    EXPECT_EQ(hi.status, 0);
    EXPECT_EQ(hi.out, "hi");
    EXPECT_EQ(hi.err, "");
}

TEST_F(BlackBox, SlotOverTwoGibibytesIntoARegularFile) {
    // Memory rather than disk for the 2 GiB written; a machine may have
    // little disk to spare.
    const std::string runtime = sb().runtime_dir(sb().uid());
    // Mounting needs root; if it fails the test uses the directory as it is. The mount hides what
    // the directory held, so the store is created after it.
    const bool on_tmpfs = sb().uid() == 0 && ::mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=3g,mode=0700") == 0;
    ::mkdir(sb().store_dir().c_str(), 0700);
    const std::string slot = sb().slot_path("big");
    // 2147487745 bytes, more than a signed 32-bit integer holds and more than one Linux transfer
    // call moves. off_t{2} makes the shift 64 bits wide; a plain int would overflow.
    const off_t size = (off_t{2} << 30) + 4097;
    // Sparse, with markers at the edges of each 1 GiB call.
    const int fd = ::open(slot.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // Offsets 0, 1073741823, 1073741824, 2147483648 and 2147487744. A byte lost or repeated where
    // two calls meet would shift the markers behind it.
    for (const off_t at : {off_t{0}, (off_t{1} << 30) - 1, off_t{1} << 30, (off_t{2} << 30), size - 1}) {
        ASSERT_EQ(::pwrite(fd, "M", 1, at), 1);
    }
    ::close(fd);
    const std::string out_path = on_tmpfs ? runtime + "/big-out" : sb().scratch("big-out");
    // Nothing may grow with the slot: a few MiB of address space suffice.
    const auto result = sb().run({.program = "vellpaste", .args = {"big"}, .child_setup = [&] {
                                      ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                                      // 16 MiB, so mapping the slot or buffering it whole would
                                      // fail. Sanitizers reserve far more address space than that,
                                      // hence the exception below.
                                      const rlimit limit{16u << 20, 16u << 20};
                                      // qemu's JIT buffer alone is beyond it.
                                      if (!SANITIZED && !emulated()) ::setrlimit(RLIMIT_AS, &limit);
                                  }});
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat status {};
    ::stat(out_path.c_str(), &status);
    EXPECT_EQ(status.st_size, size);
    const int out = ::open(out_path.c_str(), O_RDONLY);
    for (const off_t at : {off_t{0}, (off_t{1} << 30) - 1, off_t{1} << 30, (off_t{2} << 30), size - 1}) {
        char byte = 0;
        ASSERT_EQ(::pread(out, &byte, 1, at), 1);
        EXPECT_EQ(byte, 'M') << at;
    }
    // Starts as 1, so the zero expected below can only come from the file. The offset, 805306368,
    // lies in a hole between two markers.
    char byte = 1;
    ASSERT_EQ(::pread(out, &byte, 1, off_t{3} << 28), 1);
    EXPECT_EQ(byte, '\0');
    ::close(out);
    ::unlink(out_path.c_str());
}

TEST_F(BlackBox, ReaderGoneIsEpipeNotDeath) {
    ASSERT_EQ(sb().copy("s", random_bytes(1 << 20, 6)).status, 0);
    // With the read end closed before the program starts, a write raises SIGPIPE, whose default
    // action kills the process.
    int gone[2];
    ASSERT_EQ(::pipe(gone), 0);
    ::close(gone[0]);
    const auto result = sb().run({.program = "vellpaste", .args = {"s"}, .child_setup = [&] { ::dup2(gone[1], 1); }});
    ::close(gone[1]);
    // A signal of 0 means the program ended by itself, so it got EPIPE as an error and could
    // report it.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "paste: Daten konnten nicht geschrieben werden: Broken pipe (os error 32)\n");
}

// A sysfs attribute reports 4096 bytes and holds a few: a file system that
// reports a wrong size, bound over a slot. What it holds still arrives, on
// every path, but the paste is not a success.
TEST_F(BlackBox, SlotShortOfItsReportedSizeFails) {
    std::string attribute;
    for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                                  "/sys/kernel/uevent_seqnum"}) {
        struct stat status {};
        if (::stat(candidate, &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const std::size_t held = read_file(candidate).size();
        // A file that reports 4096 bytes and holds 20 qualifies; one that is empty or as long as
        // reported does not.
        if (held > 0 && static_cast<off_t>(held) < status.st_size) {
            attribute = candidate;
            break;
        }
    }
    if (attribute.empty()) GTEST_SKIP() << "no sysfs attribute that reports more than it holds";
    // A bind mount of a file needs an existing file to cover, so an empty slot is made first.
    ASSERT_EQ(sb().copy("s", "").status, 0);
    if (::mount(attribute.c_str(), sb().slot_path("s").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind " << attribute << " over a slot";
    }
    const std::string expected = read_file(attribute);
    const std::string out_path = sb().scratch("out");
    struct Case {
        const char* output;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"regular file", [&] { ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); }},
        {"pipe", {}},
        {"/dev/null", [] { ::dup2(::open("/dev/null", O_WRONLY), 1); }},
    };
    for (const Case& c : cases) {
        const auto result = sb().run({.program = "vellpaste", .args = {"s"}, .child_setup = c.setup});
        EXPECT_EQ(result.status, 1) << c.output;
        EXPECT_EQ(result.err, "paste: Daten konnten nicht geschrieben werden: file ended before its reported size\n")
            << c.output;
        // Only the pipe case has no setup, and only there does the harness receive the output.
        if (!c.setup) {
            EXPECT_EQ(result.out, expected);
        }
    }
    // Written by the first case; the later ones do not touch it.
    EXPECT_EQ(read_file(out_path), expected);
    ::umount2(sb().slot_path("s").c_str(), MNT_DETACH);
}

TEST_F(BlackBox, OutputOpenForReadingOnlyCountsAsComplete) {
    ASSERT_EQ(sb().copy("s", "data").status, 0);
    const std::string path = sb().scratch("ro");
    write_file(path, "", 0644);
    const auto result = sb().run({.program = "vellpaste", .args = {"s"}, .child_setup = [&] {
                                      ::dup2(::open(path.c_str(), O_RDONLY), 1);
                                  }});
    // Writing to a descriptor opened for reading fails with EBADF. The program is expected to take
    // that as done, with status 0 and no message.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(BlackBox, PasteRefusalsInTheirOrder) {
    const std::string store = sb().store_dir();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string name;
        std::string text;
        int status;
    };
    const std::string target = sb().scratch("target");
    // The cases share one sandbox and build on each other, so their order matters. The first needs
    // the store to be missing, the second creates it, the next three add entries to it, and the
    // last replaces it with a file. An empty name stands for the slot 'default'.
    const Case cases[] = {
        {"no store dir", [] {}, "",
         "paste: Die Ablage 'default' ist nicht vorhanden (Verzeichnis: " + store + ").\n", 1},
        {"store dir without the slot", [&] { ::mkdir(store.c_str(), 0700); }, "nope",
         "paste: Die Ablage 'nope' ist nicht vorhanden (Verzeichnis: " + store + ").\n", 1},
        {"link to a readable file", [&] {
             // The target is readable on purpose: if the link were followed, its text would show
             // up in the output, which must be empty.
             write_file(target, "secret", 0644);
             ::symlink(target.c_str(), (store + "/l").c_str());
         }, "l",
         "paste: Die Ablage " + store + "/l ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen.\n", 2},
        {"dangling link", [&] { ::symlink("/nowhere", (store + "/d").c_str()); }, "d",
         "paste: Die Ablage " + store + "/d ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen.\n", 2},
        {"slot is a directory", [&] { ::mkdir((store + "/dir").c_str(), 0700); }, "dir",
         "paste: Daten konnten nicht geschrieben werden: Is a directory (os error 21)\n", 1},
        {"store path is a file", [&] {
             ::system(("rm -rf '" + store + "'").c_str());
             write_file(store, "", 0600);
         }, "x",
         "paste: Ablage " + store + "/x konnte nicht geöffnet werden: Not a directory (os error 20)\n", 1},
    };
    for (const Case& c : cases) {
        c.arrange();
        const auto result = sb().paste(c.name);
        EXPECT_EQ(result.err, c.text) << c.what;
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
    }
}

TEST_F(BlackBox, PasteCreatesNothing) {
    EXPECT_EQ(sb().paste("x").status, 1);
    EXPECT_FALSE(exists(sb().store_dir()));
    ::mkdir(sb().store_dir().c_str(), 0755);
    // The chmod calls follow the copy, so the modes compared below hold whatever the copy itself
    // sets.
    ASSERT_EQ(sb().copy("s", "x").status, 0);
    ::chmod(sb().store_dir().c_str(), 0755);
    ::chmod(sb().slot_path("s").c_str(), 0644);
    EXPECT_EQ(sb().paste("s").status, 0);
    EXPECT_EQ(mode_of(sb().store_dir()), 0755u);
    EXPECT_EQ(mode_of(sb().slot_path("s")), 0644u);
    // A single entry also rules out lock or temporary files left by the paste.
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
}

TEST_F(BlackBox, PastePermissionRefusalsAsUnprivilegedUser) {
    if (!can_switch_uid()) return;
    sb().make_runtime_dir(OTHER_UID);
    const std::string store = sb().store_dir(OTHER_UID);
    ::mkdir(store.c_str(), 0700);
    ::chown(store.c_str(), OTHER_UID, OTHER_UID);
    const std::string slot = store + "/s";
    // Mode 0000 limits later opens, not the descriptor that creates the file, so the content still
    // gets in.
    write_file(slot, "x", 0000);
    ::chown(slot.c_str(), OTHER_UID, OTHER_UID);
    const std::string text =
        "paste: Keine Leseberechtigung für die Ablage " + slot + ": Permission denied (os error 13)\n";

    // The user owns both store and slot, so the mode alone causes the refusal. Root would not do
    // here, as it bypasses permission bits.
    auto result = sb().run({.program = "vellpaste", .args = {"s"}, .uid = OTHER_UID});
    EXPECT_EQ(result.err, text);
    EXPECT_EQ(result.status, 1);

    ::chmod(slot.c_str(), 0600);
    ::chmod(store.c_str(), 0600);  // no search permission
    // Now the slot is readable but cannot be reached through its directory; the message has to be
    // the same.
    result = sb().run({.program = "vellpaste", .args = {"s"}, .uid = OTHER_UID});
    EXPECT_EQ(result.err, text);
    EXPECT_EQ(result.status, 1);

    // Owner and mode of a readable slot are not checked.
    ::chmod(store.c_str(), 0700);
    ::chown(slot.c_str(), 0, 0);
    ::chmod(slot.c_str(), 0644);
    result = sb().run({.program = "vellpaste", .args = {"s"}, .uid = OTHER_UID});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "x");
}

TEST_F(BlackBox, NamedPipeSlotIsCopiedUntilItsWriterCloses) {
    ::mkdir(sb().store_dir().c_str(), 0700);
    const std::string fifo = sb().slot_path("p");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // More than the 65536 bytes a pipe holds by default, so reader and writer have to alternate.
    const std::string content = random_bytes(300000, 7);
    // Opening a named pipe blocks until the other end is opened too, so the writer needs its own
    // thread.
    std::thread writer([&] { write_file(fifo, content, 0600); });
    const auto result = sb().paste("p");
    writer.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == content);
}

TEST_F(BlackBox, PasteDuringReplacementSeesOneWholeContent) {
    // The contents differ in letter and in length, so a mixture and a cut-off result are both
    // noticed.
    const std::string a = std::string(2 << 20, 'a');
    const std::string b = std::string(3 << 20, 'b');
    ASSERT_EQ(sb().copy("s", a).status, 0);
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        // Begins with b, since the slot already holds a; from the first round each copy changes
        // the content.
        for (int i = 0; !stop; ++i) sb().copy("s", i % 2 ? a : b);
    });
    int torn = 0;
    for (int i = 0; i < 40; ++i) {
        const auto result = sb().paste("s");
        // A failed paste counts as torn too: the slot must not be missing even for a moment during
        // a replacement. The loop counts instead of asserting, because leaving the test with the
        // thread unjoined would terminate the process.
        if (result.status != 0 || (result.out != a && result.out != b)) ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(BlackBox, PasteIntoItsOwnSlotFile) {
    ASSERT_EQ(sb().copy("s", "abc").status, 0);
    const std::string slot = sb().slot_path("s");
    // `vellpaste s >> slot` would read back what it appends, without end.
    const auto appended = sb().run({.program = "vellpaste", .args = {"s"}, .child_setup = [&] {
                                        ::dup2(::open(slot.c_str(), O_WRONLY | O_APPEND), 1);
                                    }, .timeout_seconds = 20});
    // The time limit turns an endless append into a failed test instead of a hang.
    EXPECT_FALSE(appended.timed_out);
    EXPECT_EQ(appended.status, 1);
    EXPECT_EQ(appended.err, "paste: Die Ablage " + slot +
                                " ist zugleich die Standardausgabe; sie wird nicht in sich selbst geschrieben.\n");
    EXPECT_EQ(read_file(slot), "abc");

    // `vellpaste s > slot`: the shell has emptied it, so there is nothing to repeat.
    const auto truncated = sb().run({.program = "vellpaste", .args = {"s"}, .child_setup = [&] {
                                         ::dup2(::open(slot.c_str(), O_WRONLY | O_TRUNC), 1);
                                     }});
    // Same file as before, but O_TRUNC emptied it before the program started, so the refusal does
    // not apply and the paste succeeds.
    EXPECT_EQ(truncated.status, 0) << truncated.err;
    EXPECT_EQ(truncated.err, "");
    EXPECT_EQ(read_file(slot), "");
}
