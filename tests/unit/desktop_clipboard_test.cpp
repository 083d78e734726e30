// The desktop clipboard read against a stand-in wl-paste whose answers
// are given call by call, so that the clipboard can change between two of
// them, as it can at any moment on a real desktop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_clipboard.hpp"

namespace fs = std::filesystem;

namespace {

// Puts a script called wl-paste in front of PATH. Each run raises the number in `calls` and prints
// the file of that number, or fails with 1 when the answers have run out. PATH belongs to the
// whole process, so two of these must not overlap unless the later one goes first.
class StandInWlPaste {
public:
    explicit StandInWlPaste(const std::vector<std::string>& answers) {
        // An array, since mkdtemp() writes the chosen name over the X's.
        char pattern[] = "/tmp/vellcopy-wl-paste-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        write(dir_ + "/calls", "0");
        // Numbered from 1, because the script counts up before it looks for its answer.
        for (std::size_t i = 0; i < answers.size(); ++i) write(dir_ + '/' + std::to_string(i + 1), answers[i]);
        write(dir_ + "/wl-paste",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "n=$(($(cat \"$dir/calls\") + 1)); echo $n > \"$dir/calls\"\n"
              "[ -e \"$dir/$n\" ] && exec cat \"$dir/$n\"\n"
              "exit 1\n");
        ::chmod((dir_ + "/wl-paste").c_str(), 0755);
        // Copied before setenv(), which may invalidate what getenv() returned. PATH has to be set:
        // a std::string cannot be made from null.
        path_ = ::getenv("PATH");
        ::setenv("PATH", (dir_ + ':' + path_).c_str(), 1);
    }
    ~StandInWlPaste() {
        ::setenv("PATH", path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    int calls() const {
        std::ifstream in(dir_ + "/calls");
        int count = 0;
        in >> count;
        return count;
    }

private:
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the script runs; a script still open for writing could not be executed.
    static void write(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }
    std::string dir_;
    std::string path_;
};

constexpr const char* TEXT_TYPES = "text/plain;charset=utf-8\ntext/plain\n";
constexpr const char* HINTED_TYPES = "text/plain;charset=utf-8\ntext/plain\nx-kde-passwordManagerHint\n";

}  // namespace

// A plain read takes three runs: the types, the text, the types again. Types that differ at the
// end give Other. In the third case both listings are equal and only the hint's value, read again,
// goes from "other" to "secret", so comparing the listings would not be enough.
TEST(DesktopClipboard, ASecretCopiedDuringTheReadNeverCountsAsText) {
    using Kind = DesktopContent::Kind;
    struct Case {
        const char* what;
        std::vector<std::string> answers;  // one per wl-paste run, in order
        Kind kind;
    };
    const Case cases[] = {
        {"nothing changes", {TEXT_TYPES, "plain", TEXT_TYPES}, Kind::Text},
        {"a password manager's copy lands between the listing and the read",
         {TEXT_TYPES, "hunter2", HINTED_TYPES},
         Kind::Other},
        {"a marked copy follows an unmarked one with the same types",
         {HINTED_TYPES, "other", "hunter2", HINTED_TYPES, "secret"},
         Kind::Secret},
        {"a marked copy from the start", {HINTED_TYPES, "secret"}, Kind::Secret},
    };
    for (const Case& c : cases) {
        // A new one for each case, so that the count starts at 0 again.
        StandInWlPaste wl_paste(c.answers);
        const auto content = read_wayland_clipboard();
        ASSERT_TRUE(content) << c.what;
        EXPECT_EQ(content->kind, c.kind) << c.what;
        EXPECT_EQ(content->bytes, c.kind == Kind::Text ? "plain" : "") << c.what;
        // One run more or less would pair later questions with the wrong answers, so the number is
        // checked as well.
        EXPECT_EQ(wl_paste.calls(), static_cast<int>(c.answers.size())) << c.what;
    }
}
