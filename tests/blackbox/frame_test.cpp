// The program frame, the command line and the store location, seen from
// outside: exact error lines and exit statuses of both programs.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "sandbox.hpp"

using namespace bb;

namespace {

// Starts with the colon because it is appended straight after the quoted name. The name ".." has a
// message of its own, while "..." gets this one.
const std::string CHARS =
    ": erlaubt sind nur ASCII-Buchstaben, Ziffern, Bindestrich und Unterstrich "
    "(. / .. und Pfadangaben sind nicht erlaubt).\n";

// Replaces the process's own status file before exec, in a namespace of
// the child's own.
std::function<void()> status_file(const std::string& path) {
    // The path is captured by value, since the returned function runs after this call has ended.
    // Unsharing comes first and the recursive private remount second, so that the bind mount does
    // not propagate out of the child's namespace. If a step fails the child leaves with 126, which
    // no case expects, instead of running against the real status file.
    return [path] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(path.c_str(), "/proc/self/status", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(126);
        }
    };
}

}  // namespace

TEST_F(BlackBox, CommandLineRefusalsOfBothTools) {
    struct Case {
        std::vector<std::string> args;
        std::string text;  // after the label and ": "
    };
    const Case cases[] = {
        {{"a", "b"}, "Zu viele Argumente.\nAufruf: {} [NAME]\n"},
        {{"\xFF", "b", "c"}, "Zu viele Argumente.\nAufruf: {} [NAME]\n"},
        {{"\xFF"}, "Argumente müssen gültiges UTF-8 enthalten.\n"},
        {{""}, "Der Ablagename darf nicht leer sein.\n"},
        {{".."}, "Ungültiger Ablagename \"..\": `.` und `..` sind nicht erlaubt.\n"},
        {{"..."}, "Ungültiger Ablagename \"...\"" + CHARS},
        {{"../x"}, "Ungültiger Ablagename \"../x\"" + CHARS},
        {{"a\tb"}, "Ungültiger Ablagename \"a\\tb\"" + CHARS},
        {{"\x1b[0m"}, "Ungültiger Ablagename \"\\u{1b}[0m\"" + CHARS},
    };
    // No runtime directory: a refusal must come before it is looked at.
    ::rmdir(sb().runtime_dir(sb().uid()).c_str());
    for (const std::string label : {"copy", "paste"}) {
        for (const Case& c : cases) {
            std::string expected = label + ": " + c.text;
            // Only the usage line holds the placeholder; for copy it becomes "Aufruf: copy
            // [NAME]".
            if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, label);
            // The program is started under another argv[0], yet the expected label stays copy or
            // paste, so messages must not be built from argv[0].
            const auto result = sb().run({.program = "vell" + label, .args = c.args, .argv0 = "renamed"});
            EXPECT_EQ(result.err, expected);
            EXPECT_EQ(result.status, 2) << expected;
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(BlackBox, RefusedCommandLineReadsNoInput) {
    // The writer never closes its end; a tool that read stdin would hang.
    int never_closed[2];
    ASSERT_EQ(::pipe(never_closed), 0);
    // This process keeps the write end open while the child runs, so a read there would meet
    // neither data nor end of file. The ten-second limit turns such a hang into timed_out.
    const auto result = sb().run({.program = "vellcopy",
                                  .args = {"a", "b"},
                                  .child_setup = [&] { ::dup2(never_closed[0], 0); },
                                  .timeout_seconds = 10});
    ::close(never_closed[0]);
    ::close(never_closed[1]);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 2);
    // The refusal must also come before the store directory is created.
    EXPECT_FALSE(exists(sb().store_dir()));
}

TEST_F(BlackBox, DashArgumentsAreSlotNames) {
    // Checked through the slot file as well as through paste, so an option parser in either
    // program would be noticed.
    ASSERT_EQ(sb().copy("--help", "h").status, 0);
    EXPECT_EQ(read_file(sb().slot_path("--help")), "h");
    EXPECT_EQ(sb().paste("--help").out, "h");
}

TEST_F(BlackBox, ClosedStandardDescriptorsAreHarmless) {
    // qemu's binfmt handler is handed the program file on the lowest free
    // descriptor, so there stdin is never closed.
    const bool stdin_can_be_closed = native("its binfmt handler puts the program file on the closed descriptor 0");
    // stdin closed: empty input, stored as an empty slot.
    if (stdin_can_be_closed) {
        auto closed_in = sb().run({.program = "vellcopy", .args = {"s"}, .child_setup = [] { ::close(0); }});
        EXPECT_EQ(closed_in.status, 0);
        EXPECT_EQ(closed_in.err, "");
        EXPECT_EQ(read_file(sb().slot_path("s")), "");
    }

    // stderr closed: the failure keeps its status, its line goes nowhere.
    auto closed_err = sb().run({.program = "vellpaste", .args = {"missing"}, .child_setup = [] { ::close(2); }});
    EXPECT_EQ(closed_err.status, 1);
    EXPECT_EQ(closed_err.err, "");
    // The same with a usage error, so both failure statuses, 1 and 2, are seen to survive a closed
    // stderr.
    auto closed_err_usage = sb().run({.program = "vellcopy", .args = {"a", "b"}, .child_setup = [] { ::close(2); }});
    EXPECT_EQ(closed_err_usage.status, 2);

    // All three closed: the slot file must not land on descriptor 1 or 2.
    if (!stdin_can_be_closed) return;
    ASSERT_EQ(sb().copy("t", "data").status, 0);
    auto all_closed = sb().run({.program = "vellpaste", .args = {"t"}, .child_setup = [] {
                                    ::close(0);
                                    ::close(1);
                                    ::close(2);
                                }});
    EXPECT_EQ(all_closed.status, 0);
    EXPECT_EQ(all_closed.out, "");
    // An open takes the lowest free descriptor, so with 0 to 2 closed, output meant for descriptor
    // 1 could reach the slot file; its content must be unchanged.
    EXPECT_EQ(read_file(sb().slot_path("t")), "data");
}

TEST_F(BlackBox, RuntimeDirectoryRefusals) {
    const std::string dir = sb().runtime_dir(sb().uid());
    const std::string uid = std::to_string(sb().uid());
    const std::string missing =
        "Das Laufzeitverzeichnis " + dir + " existiert nicht oder ist nicht zugreifbar (No such file or directory (os error 2)).";
    const std::string not_dir = dir + " ist kein Verzeichnis; das Laufzeitverzeichnis ist nicht sicher verwendbar.";
    const std::string foreign =
        dir + " gehört nicht der aktuellen Benutzer-ID " + uid + "; aus Sicherheitsgründen wird es nicht verwendet.";

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string text;
    };
    const std::string elsewhere = sb().scratch("real");
    // The cases run in this order on one path, and each arrange step clears what the one before
    // left: the regular file case unlinks the symlink, and the owner case unlinks that file. A new
    // case has to do the same. Calls that find nothing to remove fail without effect.
    std::vector<Case> cases = {
        {"missing", [&] { ::rmdir(dir.c_str()); }, missing},
        {"link to own dir", [&] { ::rmdir(dir.c_str()); ::mkdir(elsewhere.c_str(), 0700); ::symlink(elsewhere.c_str(), dir.c_str()); }, not_dir},
        {"regular file", [&] { ::unlink(dir.c_str()); ::rmdir(dir.c_str()); write_file(dir, ""); }, not_dir},
    };
    // Only root can hand the directory to another uid.
    if (::geteuid() == 0) {
        cases.push_back({"other owner", [&] { ::unlink(dir.c_str()); sb().make_runtime_dir(sb().uid()); ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, OTHER_UID), 0); }, foreign});
    } else {
        std::cout << "note: the ownership refusal is checked only as root, which can chown\n";
    }
    for (const Case& c : cases) {
        c.arrange();
        for (const std::string tool : {"copy", "paste"}) {
            const auto result = sb().run({.program = "vell" + tool, .args = {"x"}, .input = "payload"});
            EXPECT_EQ(result.err, tool + ": " + c.text + "\n") << c.what;
            EXPECT_EQ(result.status, 1) << c.what;
        }
        // Once the link case has made this folder, an entry in it would mean that the program had
        // followed the link and created its store there.
        EXPECT_FALSE(exists(elsewhere + "/vellcopy")) << c.what;
    }
}

TEST_F(BlackBox, WideOpenRuntimeDirectoryIsAccepted) {
    ::chmod(sb().runtime_dir(sb().uid()).c_str(), 0777);
    // The mode alone is no reason to refuse: the directory still belongs to the user, and that and
    // its type are what the refusals above turn on.
    EXPECT_EQ(sb().copy("x", "1").status, 0);
    EXPECT_EQ(sb().paste("x").out, "1");
}

TEST_F(BlackBox, UnreachableRuntimeDirectoryAsUnprivilegedUser) {
    if (!can_switch_uid()) return;
    // The directory does exist, so the expected error is the denied search of its parent and not a
    // missing file.
    sb().make_runtime_dir(OTHER_UID);
    ::chmod("/run/user", 0700);  // the uid may not search the base any more
    const auto result = sb().run({.program = "vellpaste", .args = {"x"}, .uid = OTHER_UID});
    // The path is spelled out with the number of OTHER_UID, so changing that constant means
    // changing this text.
    EXPECT_EQ(result.err, "paste: Das Laufzeitverzeichnis /run/user/4242 existiert nicht oder ist nicht zugreifbar "
                          "(Permission denied (os error 13)).\n");
    EXPECT_EQ(result.status, 1);
}

TEST_F(BlackBox, UidComesFromTheStatusFile) {
    if (sb().uid() != 0) {
        std::cout << "[  SKIPPED ] binding over /proc/self/status needs root\n";
        return;
    }
    struct Case {
        std::string content;
        std::string text;
    };
    const std::string unreadable =
        "Die aktuelle Benutzer-ID konnte nicht ermittelt werden (/proc/self/status nicht lesbar): ";
    // The first field of the Uid line counts, and a plus sign and leading zeros are accepted:
    // "+0001000" leads to /run/user/1000. The first Uid line decides, so "12a" fails although a
    // valid line follows. The last case has a good Uid line, but one invalid byte anywhere makes
    // the whole file unreadable.
    const Case cases[] = {
        {"Name:\tx\nUid:\t+0001000\t0\t0\t0\n",
         "Das Laufzeitverzeichnis /run/user/1000 existiert nicht oder ist nicht zugreifbar "
         "(No such file or directory (os error 2))."},
        {"Name:\tx\nGid:\t0\n", "Keine Uid-Zeile in /proc/self/status gefunden."},
        {"Uid:\t12a\nUid:\t0\n", "Unerwartetes Format der Uid-Zeile in /proc/self/status."},
        {"Uid:\t0\nName:\t\xFE\n", unreadable + "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        const std::string path = sb().scratch("status");
        write_file(path, c.content, 0644);
        const auto result = sb().run({.program = "vellpaste", .args = {"x"}, .child_setup = status_file(path)});
        EXPECT_EQ(result.err, "paste: " + c.text + "\n");
        EXPECT_EQ(result.status, 1);
    }
}
