// vellcopy end to end: what lands on disk, with which modes, and what is
// left when something goes wrong.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "sandbox.hpp"

using namespace bb;

namespace {

// Looks at the entry itself: lstat does not follow a link, so a link at the slot would report its
// own inode. The zeroed struct makes a failed look return 0 rather than garbage.
ino_t inode_of(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

}  // namespace

// All twelve copies go to the same slot, so each run after the first also replaces earlier
// content. A shorter input after a longer one would show any leftover tail, and the single entry
// at the end shows that no run left a temporary file.
TEST_F(BlackBox, StoresInputByteForByte) {
    // The explicit length 5 keeps the NULs of the third input; built from the literal alone it
    // would end after "a". The last input, 5242887 bytes, is no multiple of a usual buffer size,
    // so the final read comes back short.
    const std::string inputs[] = {
        "",
        "hi",
        std::string("a\0b\0\0", 5),
        "no final newline\n\nx",
        "\xFF\xFE not utf-8 \xC0\x80",
        random_bytes(5 * 1024 * 1024 + 7, 1),
    };
    for (const Input kind : {Input::Pipe, Input::File}) {
        for (const std::string& input : inputs) {
            const auto result = sb().run({.program = "vellcopy", .args = {"s"}, .input = input, .input_kind = kind});
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, "");
            // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
            // binary data.
            EXPECT_TRUE(read_file(sb().slot_path("s")) == input) << "size " << input.size();
            EXPECT_TRUE(sb().paste("s").out == input) << "size " << input.size();
        }
    }
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
}

TEST_F(BlackBox, DefaultSlotWithoutArgument) {
    ASSERT_EQ(sb().copy("", "d").status, 0);
    // Reading the file by its name on disk pins where the slot lives; the paste alone would pass
    // with any name both programs agree on.
    EXPECT_EQ(read_file(sb().slot_path("default")), "d");
    EXPECT_EQ(sb().paste("").out, "d");
}

TEST_F(BlackBox, ModesDoNotDependOnTheUmask) {
    // The kernel removes the umask bits from the mode given at creation: under 0777 a directory
    // asked for with 0700 starts with mode 0. Exact modes in every round therefore need an
    // explicit chmod after creation.
    for (const mode_t umask : {0000, 0022, 0077, 0777}) {
        // Each umask starts from a missing store directory.
        ::unlink(sb().slot_path("m").c_str());
        ::rmdir(sb().store_dir().c_str());
        const auto result = sb().run({.program = "vellcopy", .args = {"m"}, .input = "x", .umask = umask});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(mode_of(sb().store_dir()), 0700u) << "umask " << umask;
        EXPECT_EQ(mode_of(sb().slot_path("m")), 0600u) << "umask " << umask;
    }
}

TEST_F(BlackBox, ExistingStoreDirectoryIsMadePrivateEntriesUntouched) {
    // Only the first mkdir succeeds; later rounds find the directory there, and the chmod sets the
    // mode under test. That chmod also gets past the umask, which would cut a mode such as 0777.
    for (const mode_t mode : {0755, 0777, 01777, 02755, 0700}) {
        ::mkdir(sb().store_dir().c_str(), 0700);
        ::chmod(sb().store_dir().c_str(), mode);
        // The neighbour is deliberately looser than a slot vellcopy writes, so a copy that
        // tightened everything in the store would show up as 0600 here.
        write_file(sb().slot_path("other"), "keep", 0644);
        ASSERT_EQ(sb().copy("s", "x").status, 0);
        EXPECT_EQ(mode_of(sb().store_dir()), 0700u) << std::oct << mode;
        EXPECT_EQ(mode_of(sb().slot_path("other")), 0644u);
        EXPECT_EQ(read_file(sb().slot_path("other")), "keep");
    }
}

TEST_F(BlackBox, ReplacementIsANewPrivateFile) {
    ASSERT_EQ(sb().copy("s", "old").status, 0);
    ::chmod(sb().slot_path("s").c_str(), 0644);
    // The new file is complete before it takes the old one's name, so both exist at once and
    // cannot share an inode number. A slot rewritten in place would keep this number, and the
    // loosened 0644 with it.
    const ino_t before = inode_of(sb().slot_path("s"));
    ASSERT_EQ(sb().copy("s", "new").status, 0);
    EXPECT_NE(inode_of(sb().slot_path("s")), before);
    EXPECT_EQ(mode_of(sb().slot_path("s")), 0600u);
    EXPECT_EQ(read_file(sb().slot_path("s")), "new");
}

// Opening the slot path for writing would go through the link and overwrite the target. A rename
// replaces the link itself, so the target keeps its content and the slot becomes a regular file
// with mode 0600.
TEST_F(BlackBox, LinkAtTheSlotIsReplacedNotFollowed) {
    ::mkdir(sb().store_dir().c_str(), 0700);
    const std::string target = sb().scratch("target");
    write_file(target, "target", 0644);
    ::symlink(target.c_str(), sb().slot_path("s").c_str());
    ASSERT_EQ(sb().copy("s", "new").status, 0);
    EXPECT_EQ(read_file(target), "target");
    EXPECT_EQ(mode_of(sb().slot_path("s")), 0600u);
    EXPECT_EQ(read_file(sb().slot_path("s")), "new");
}

TEST_F(BlackBox, StoreDirectoryThatIsNotADirectoryIsRefused) {
    const std::string store = sb().store_dir();
    const std::string text = "copy: " + store +
                             " existiert bereits, ist aber kein Verzeichnis. Aus Sicherheitsgründen wird es nicht "
                             "verwendet.\n";
    // The link leads to a perfectly usable directory, so the refusal is about the link and not its
    // target. The unchanged 0755 and the empty listing show that neither the chmod nor a file went
    // through it.
    const std::string real = sb().scratch("real");
    ::mkdir(real.c_str(), 0755);
    ::symlink(real.c_str(), store.c_str());
    auto result = sb().copy("s", "x");
    EXPECT_EQ(result.err, text);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(mode_of(real), 0755u);
    EXPECT_TRUE(list_dir(real).empty());

    ::unlink(store.c_str());
    write_file(store, "file", 0644);
    result = sb().copy("s", "x");
    EXPECT_EQ(result.err, text);
    EXPECT_EQ(read_file(store), "file");
}

// A file cannot be renamed over a directory, and that shows only at the last step, when the
// temporary file is already written. The error path has to remove it again.
TEST_F(BlackBox, DirectoryAtTheSlotPathStaysAndNoTempRemains) {
    ASSERT_EQ(::mkdir(sb().store_dir().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(sb().slot_path("s").c_str(), 0700), 0);
    const auto result = sb().copy("s", "x");
    EXPECT_EQ(result.err, "copy: Ablage " + sb().slot_path("s") +
                              " konnte nicht atomar ersetzt werden: Is a directory (os error 21)\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
}

TEST_F(BlackBox, NameTooLongForTheFileSystem) {
    // 240 bytes fit the usual limit of 255 for a file name, but the temporary name adds a dot,
    // ".tmp-" and 16 hex digits: 1 + 240 + 5 + 16 = 262. So creating the temporary file fails,
    // before anything could be renamed.
    const std::string name(240, 'n');
    const auto result = sb().copy(name, "x");
    const std::regex expected("copy: Temporäre Datei " + sb().store_dir() + "/\\." + name +
                              "\\.tmp-[0-9a-f]{16} konnte nicht erstellt werden: File name too long \\(os error 36\\)\n");
    EXPECT_TRUE(std::regex_match(result.err, expected)) << result.err;
    EXPECT_EQ(result.status, 1);
}

TEST_F(BlackBox, StdinFailuresTouchNothing) {
    // A directory can be opened for reading, but read on it fails with EISDIR. The missing store
    // afterwards shows that input is read before anything is created.
    auto dir_input = sb().run({.program = "vellcopy", .args = {"s"}, .child_setup = [] {
                                   ::dup2(::open("/", O_RDONLY), 0);
                               }});
    EXPECT_EQ(dir_input.err, "copy: stdin konnte nicht gelesen werden: Is a directory (os error 21)\n");
    EXPECT_EQ(dir_input.status, 1);
    EXPECT_FALSE(exists(sb().store_dir()));

    // Open for writing only: nothing can be read, so the input is empty.
    const std::string sink = sb().scratch("sink");
    write_file(sink, "", 0666);
    // Here read fails with EBADF, which counts as end of input and not as an error: the run
    // succeeds and stores an empty slot.
    auto write_only = sb().run({.program = "vellcopy", .args = {"s"}, .child_setup = [sink] {
                                    ::dup2(::open(sink.c_str(), O_WRONLY), 0);
                                }});
    EXPECT_EQ(write_only.status, 0) << write_only.err;
    EXPECT_EQ(read_file(sb().slot_path("s")), "");
}

TEST_F(BlackBox, InputIsReadToTheEndBeforeTheRuntimeDirectoryIsChecked) {
    if (!native("strace cannot trace through it")) return;
    ::rmdir(sb().runtime_dir(sb().uid()).c_str());
    // The harness records how much it could write before the pipe closed.
    const std::string input = random_bytes(4 * 1024 * 1024, 2);
    const auto result = sb().run({.program = "vellcopy", .args = {"s"}, .input = input,
                                  .strace = {"-qq", "-e", "trace=read,newfstatat,lstat", "-o", sb().scratch("trace")}});
    EXPECT_EQ(result.status, 1);
    const std::string trace = read_file(sb().scratch("trace"));
    // A read that returned nothing is traced with an empty buffer, so this is the end of the
    // input.
    const auto last_stdin_read = trace.rfind("read(0, \"\", ");
    const auto runtime_look = trace.find("/run/user/");
    // Both finds must be asserted before the comparison: npos is the largest value, so a missing
    // look at the runtime directory would make the less-than pass.
    ASSERT_NE(last_stdin_read, std::string::npos) << trace.substr(0, 2000);
    ASSERT_NE(runtime_look, std::string::npos);
    EXPECT_LT(last_stdin_read, runtime_look);
}

TEST_F(BlackBox, OutOfMemoryIsAnErrorNotACrash) {
    if (SANITIZED) {
        std::cout << "[  SKIPPED ] sanitizers cannot run under an address-space limit\n";
        return;
    }
    if (!native("it reserves a large JIT buffer, so an address-space limit means nothing")) return;
    const auto result = sb().run({.program = "vellcopy",
                                  .args = {"s"},
                                  .input = std::string(96 * 1024 * 1024, 'x'),
                                  .child_setup = [] {
                                      // 64 MiB of address space for the whole process against 96
                                      // MiB of input: the buffer must fail to grow on the way. The
                                      // limit survives exec, so setting it in the child is enough.
                                      const rlimit limit{64u << 20, 64u << 20};
                                      ::setrlimit(RLIMIT_AS, &limit);
                                  }});
    EXPECT_EQ(result.err, "copy: stdin konnte nicht gelesen werden: out of memory\n");
    EXPECT_EQ(result.status, 1);
    // No signal means the failed allocation was caught and reported, not left to abort the
    // process.
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(exists(sb().store_dir()));
}

TEST_F(BlackBox, FullDiskKeepsTheOldSlot) {
    if (sb().uid() != 0) {
        std::cout << "[  SKIPPED ] mounting a tiny tmpfs needs root\n";
        return;
    }
    const std::string runtime = sb().runtime_dir(sb().uid());
    // Mounted before the first copy, so that the store is created inside the small file system.
    // The old slot fits into 256 KiB, the 1 MiB replacement does not.
    ASSERT_EQ(::mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
    ASSERT_EQ(sb().copy("s", "old").status, 0);
    const auto result = sb().copy("s", random_bytes(1024 * 1024, 3));
    EXPECT_EQ(result.err, "copy: Daten konnten nicht in die temporäre Ablage geschrieben werden: "
                          "No space left on device (os error 28)\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(sb().slot_path("s")), "old");
    // The partly written temporary file is gone too; left behind, it would keep the tiny disk
    // full.
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
}

TEST_F(BlackBox, PermissionRefusalsAsUnprivilegedUser) {
    if (!can_switch_uid()) return;
    const std::string runtime = sb().runtime_dir(OTHER_UID);
    const std::string store = sb().store_dir(OTHER_UID);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string text;
    };
    // Mode 0500 allows looking but not creating, so mkdir fails; 0600 lacks the search bit, so
    // even the look at the store fails. In the last case anyone may write to the store, but only
    // its owner or root may chmod it, hence EPERM rather than EACCES.
    const Case cases[] = {
        {"runtime dir not writable", [&] { sb().make_runtime_dir(OTHER_UID, 0500); },
         "copy: Ablageverzeichnis " + store + " konnte nicht erstellt werden: Permission denied (os error 13)\n"},
        {"runtime dir not searchable", [&] { sb().make_runtime_dir(OTHER_UID, 0600); },
         "copy: Ablageverzeichnis " + store + " konnte nicht geprüft werden: Permission denied (os error 13)\n"},
        {"store dir of another user", [&] {
             sb().make_runtime_dir(OTHER_UID, 0700);
             ::mkdir(store.c_str(), 0777);
             ::chmod(store.c_str(), 0777);
         },
         "copy: Berechtigungen von " + store + " konnten nicht auf 0700 gesetzt werden: "
         "Operation not permitted (os error 1)\n"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const auto result = sb().run({.program = "vellcopy", .args = {"s"}, .input = "x", .uid = OTHER_UID});
        EXPECT_EQ(result.err, c.text) << c.what;
        EXPECT_EQ(result.status, 1) << c.what;
    }
}

TEST_F(BlackBox, ConcurrentCopiesLeaveOneCompleteContent) {
    std::vector<std::string> contents;
    // Lengths from 200000 to 207000 bytes and a seed for each: a mixture of two writers, or a
    // cut-off content, equals none of the eight.
    for (unsigned i = 0; i < 8; ++i) contents.push_back(random_bytes(200000 + i * 1000, 10 + i));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> writers;
        // The threads hold references into contents, which must not change until they are joined.
        for (const auto& content : contents) writers.emplace_back([&] { sb().copy("s", content); });
        for (auto& writer : writers) writer.join();
        const std::string stored = read_file(sb().slot_path("s"));
        // Which writer wins is left open; only a whole content counts.
        EXPECT_NE(std::find(contents.begin(), contents.end(), stored), contents.end());
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"s"});
    }
}
