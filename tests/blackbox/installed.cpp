/*
 * Installs the programs into a scratch prefix and can put a scripted vellfetch there. install()
 * must run first, since the stub's path is built from prefix_. Test and stub then talk through two
 * scratch files: one holds the answer to give, the other gains a line per run.
 */
#include "installed.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "terminal.hpp"

namespace bb {

void Installed::install() {
    for (const char* name : {"SSH_CONNECTION", "SSH_AUTH_SOCK", "VELLCOPY_FETCH"}) {
        const char* value = std::getenv(name);
        // Copied before unsetenv; nullopt keeps an unset variable apart from an empty one.
        session_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
    prefix_ = sb().scratch("prefix");
    ASSERT_EQ(std::system(("cmake --install " + shell_quote(programs_build_dir()) + " --prefix " + shell_quote(prefix_) +
                           " >/dev/null").c_str()),
              0);
    // $PATH is left for the shell that runs the command to expand.
    env_ = "HOME=" + shell_quote(sb().scratch("")) + " PATH=" + shell_quote(prefix_ + "/bin") + ":\"$PATH\" ";
}

void Installed::TearDown() {
    for (const auto& [name, value] : session_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    session_.clear();
    BlackBox::TearDown();
}

void Installed::stub_vellfetch() {
    fetch_answers("home");
    // The script reads the answer at each run, so fetch_answers() takes effect without rewriting
    // it; "fail" lands in the last branch.
    write_file(prefix_ + "/bin/vellfetch",
               "#!/bin/sh\necho run >> " + shell_quote(sb().scratch("fetch-runs")) + "\ncase $(cat " +
                   shell_quote(sb().scratch("fetch-answer")) +
                   ") in\n"
                   "home) printf 'from home' ;;\n"
                   "none) echo 'fetch: Kein Lesekanal nach Hause: (Attrappe)' >&2; exit 1 ;;\n"
                   "big) head -c 2097152 /dev/zero | tr '\\000' h ;;\n"
                   "*) echo 'fetch: Zu Hause keine Antwort (Attrappe).' >&2; exit 1 ;;\n"
                   "esac\n",
               0755);
}

void Installed::fetch_answers(const std::string& answer) { write_file(sb().scratch("fetch-answer"), answer, 0644); }

int Installed::fetch_runs() {
    // The log is deleted once read, so the next count starts at zero.
    const std::string log = sb().scratch("fetch-runs");
    const std::string runs = exists(log) ? read_file(log) : "";
    ::unlink(log.c_str());
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
}

void Installed::fetch_installed(bool installed) {
    const std::string path = prefix_ + "/bin/vellfetch";
    const std::string from = installed ? path + ".away" : path, to = installed ? path : path + ".away";
    // If the stub is already in the wanted state, `from` is missing and nothing is renamed.
    if (exists(from)) {
        ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
    }
}

}  // namespace bb
