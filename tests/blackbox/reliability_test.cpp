// Evidence for the promises that matter most: a reader never sees a torn
// slot, a killed copy never corrupts one, and first use races as designed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "sandbox.hpp"

using namespace bb;

namespace {

// Without the cast, a byte above 0x7F would be sign-extended where char is signed and flip the
// upper bits of the hash as well.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// A content that proves itself whole: its length and checksum up front.
std::string verifiable(std::size_t body_size, unsigned seed) {
    const std::string body = random_bytes(body_size, seed);
    char header[40];
    // Two fields of 16 hex digits and a newline make 33 characters, 34 with the closing null. A
    // body of 10 bytes starts its header with 000000000000000a.
    std::snprintf(header, sizeof header, "%016zx%016llx\n", body.size(), static_cast<unsigned long long>(fnv1a(body)));
    return header + body;
}

// The length shows a body cut short or run on, the checksum one of the right length with bytes of
// another content mixed in. An empty body is valid: the content is then the 33 header bytes alone.
bool is_whole(const std::string& content) {
    if (content.size() < 33 || content[32] != '\n') return false;
    const std::size_t size = std::stoull(content.substr(0, 16), nullptr, 16);
    const std::uint64_t hash = std::stoull(content.substr(16, 16), nullptr, 16);
    const std::string_view body = std::string_view(content).substr(33);
    return body.size() == size && fnv1a(body) == hash;
}

// Leftovers of killed copies may only be temporary files of the known form.
bool only_slot_and_temp_files(const std::vector<std::string>& entries, const std::string& slot) {
    // The slot name enters the pattern unescaped, so it must hold no regex characters. For slot k,
    // .k.tmp-1a2b-3c matches, while .k.tmp-1a2b does not: without a hyphen it takes exactly 16
    // digits.
    const std::regex temp("\\." + slot + "\\.tmp-([0-9a-f]{16}|[0-9a-f]+-[0-9a-f]+)");
    for (const auto& entry : entries) {
        if (entry != slot && !std::regex_match(entry, temp)) return false;
    }
    return true;
}

// A scale of 4 turns 250 rounds into 1000. Text that does not start with a number counts as 0,
// which leaves no rounds at all.
int rounds(int normal) {
    const char* scale = std::getenv("VELL_TORTURE_SCALE");
    return scale ? normal * std::atoi(scale) : normal;
}

}  // namespace

TEST_F(BlackBox, TortureWritersAndReadersOnOneSlot) {
    constexpr int WRITERS = 4, READERS = 4;
    const int per_writer = rounds(250);
    // The slot is filled before any thread starts, so no reader can come before there is something
    // to paste.
    ASSERT_EQ(sb().copy("t", verifiable(10, 0)).status, 0);

    std::atomic<int> torn = 0, failed = 0, pastes = 0;
    std::atomic<bool> writing = true;
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 sizes(w);
            for (int round = 0; round < per_writer; ++round) {
                // Writer 2 in round 7 uses seed 200007. Seeds differ between writers as long as
                // per_writer is not above 100000.
                const auto content = verifiable(sizes() % 300000, static_cast<unsigned>(w * 100000 + round));
                if (sb().copy("t", content).status != 0) ++failed;
            }
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&] {
            while (writing) {
                const auto result = sb().paste("t");
                ++pastes;
                if (result.status != 0) ++failed;
                else if (!is_whole(result.out)) ++torn;
            }
        });
    }
    // The writers are the first threads in the vector. They are joined before the flag is cleared,
    // so readers keep pasting until the last copy is done; joining the readers first would never
    // return.
    for (int w = 0; w < WRITERS; ++w) threads[w].join();
    writing = false;
    for (auto& thread : threads) {
        // The writers are no longer joinable here, and a second join would throw.
        if (thread.joinable()) thread.join();
    }
    std::cout << "torture: " << WRITERS * per_writer << " copies by " << WRITERS << " writers, " << pastes
              << " pastes by " << READERS << " readers, torn reads " << torn << "\n";
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"t"});
}

TEST_F(BlackBox, ConcurrentFirstUseOfAMissingStoreDirectory) {
    const std::string exists_text =
        "copy: Ablageverzeichnis " + sb().store_dir() + " konnte nicht erstellt werden: File exists (os error 17)\n";
    for (int round = 0; round < rounds(20); ++round) {
        ::system(("rm -rf '" + sb().store_dir() + "'").c_str());
        constexpr int COPIES = 8;
        std::vector<Outcome> results(COPIES);
        std::vector<std::thread> threads;
        for (int i = 0; i < COPIES; ++i) {
            // Each thread fills its own element of a vector that already has its full size, so no
            // lock is needed. The index is captured by value because the loop goes on changing it.
            threads.emplace_back([&, i] { results[i] = sb().copy("f", "content " + std::to_string(i)); });
        }
        for (auto& thread : threads) thread.join();
        std::vector<std::string> stored;
        for (int i = 0; i < COPIES; ++i) {
            // The only failure the design allows here: losing the mkdir race.
            if (results[i].status == 0) stored.push_back("content " + std::to_string(i));
            else EXPECT_EQ(results[i].err, exists_text);
        }
        // At least one copy has to succeed. Which of them wrote last is open, so the slot may hold
        // the content of any that reported success.
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(mode_of(sb().store_dir()), 0700u);
        const std::string content = read_file(sb().slot_path("f"));
        EXPECT_NE(std::find(stored.begin(), stored.end(), content), stored.end());
    }
}

TEST_F(BlackBox, KilledCopiesNeverCorruptTheSlot) {
    const int kills = rounds(60);
    // What the slot must hold whenever the copy under way has not replaced it.
    std::string current = verifiable(100, 1);
    ASSERT_EQ(sb().copy("k", current).status, 0);
    std::mt19937 random(42);
    int corrupted = 0, replaced = 0;
    const std::string binary = sb().binary("vellcopy");
    for (int i = 0; i < kills; ++i) {
        // From 4 MiB to just under 8 MiB, far more than a pipe buffers, so the program has to read
        // while the feeder is still writing.
        const std::string next = verifiable(4 * 1024 * 1024 + random() % (4 * 1024 * 1024), 1000 + i);
        int input[2];
        // Close-on-exec keeps the write end out of the started program, which would otherwise hold
        // its own input open and never see the end. The dup2 onto descriptor 0 does not carry the
        // flag over.
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(input[0], 0);
            ::execl(binary.c_str(), binary.c_str(), "k", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        std::thread feeder([&] {
            for (std::size_t done = 0; done < next.size();) {
                const ssize_t put = ::write(input[1], next.data() + done, next.size() - done);
                if (put <= 0) break;
                done += static_cast<std::size_t>(put);
            }
            ::close(input[1]);
        });
        // Spread the kills over reading, writing, flushing and renaming.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(pid, SIGKILL);
        // This join relies on the parent having closed its read end: were it open, a feeder
        // blocked on a full pipe after the kill would wait forever.
        feeder.join();
        int status = 0;
        ::waitpid(pid, &status, 0);

        const std::string stored = read_file(sb().slot_path("k"));
        // Either the new content or the previous one is right, depending on how far the copy came.
        // A change is carried into the next round as the content to expect.
        if (stored == next) {
            current = next;
            ++replaced;
        } else if (stored != current) {
            ++corrupted;
        }
        const auto pasted = sb().paste("k");
        // The program's own view is checked besides the file, so one bad round can count twice.
        if (pasted.out != current) ++corrupted;
        EXPECT_TRUE(only_slot_and_temp_files(list_dir(sb().store_dir()), "k"));
    }
    // One entry is taken off for the slot itself.
    std::cout << "crash: " << kills << " kills, " << replaced << " completed before the kill, corrupted " << corrupted
              << ", temporary files left " << list_dir(sb().store_dir()).size() - 1 << "\n";
    EXPECT_EQ(corrupted, 0);
}
