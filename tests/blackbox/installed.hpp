// Cases that meet the recipes the way a user does: the programs and their
// files installed into a prefix in the sandbox's scratch folder.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.hpp"

namespace bb {

class Installed : public BlackBox {
protected:
    // Installs the programs under test into prefix_; env_ then starts a
    // shell command with them first on PATH and HOME in the scratch folder.
    // The recipes ask home for a slot in an ssh session: the cases run as
    // if at the machine, whatever session runs the suite, unless a case
    // says otherwise, and the suite's own session is given back after.
    void install();
    void TearDown() override;

    // A vellfetch in place of the installed one, which the installed
    // recipes run by its path. Each run is counted, and does what the
    // scratch file "fetch-answer" says (see FetchCase::answer).
    void stub_vellfetch();
    void fetch_answers(const std::string& answer);
    // The runs of the stub since the last call.
    int fetch_runs();
    // Takes the stub away, or puts it back: a host without vellfetch.
    void fetch_installed(bool installed);

    std::string prefix_;
    std::string env_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> session_;
};

// What the recipes' paste keys do with the slot at home, in turn, each in
// the state the ones before left: the slot here holds "from here". The
// cases run in one long-lived shell or editor, except where one is marked
// `again` (the case before, once more in the same process).
struct FetchCase {
    const char* what;
    const char* connection;  // SSH_CONNECTION, SSH_AUTH_SOCK, VELLCOPY_FETCH;
    const char* socket;      // nullptr: not set
    const char* fetch;
    // home: writes "from home"; none: no reading channel; big: 2 MiB;
    // fail: another failure; gone: no vellfetch installed.
    const char* answer;
    const char* inserted;  // nullptr: nothing, and `said` shows
    const char* said;
    int runs;  // of vellfetch
    bool again;
};
inline constexpr char FETCH_CONNECTION[] = "127.0.0.1 50000 127.0.0.1 22";
inline const FetchCase FETCH_CASES[] = {
    {"a reading channel", FETCH_CONNECTION, "/nowhere/a", nullptr, "home", "from home", nullptr, 1, false},
    {"no reading channel", FETCH_CONNECTION, "/nowhere/b", nullptr, "none", "from here", nullptr, 1, false},
    {"no reading channel, remembered", FETCH_CONNECTION, "/nowhere/b", nullptr, "none", "from here", nullptr, 0, true},
    {"turned off", FETCH_CONNECTION, "/nowhere/c", "0", "home", "from here", nullptr, 0, false},
    {"another failure", FETCH_CONNECTION, "/nowhere/c", nullptr, "fail", nullptr,
     "fetch: Zu Hause keine Antwort (Attrappe).", 1, false},
    {"no session over ssh", nullptr, "/nowhere/c", nullptr, "home", "from here", nullptr, 0, false},
    {"no agent forwarded", FETCH_CONNECTION, nullptr, nullptr, "home", "from here", nullptr, 0, false},
    {"turned on, no channel", nullptr, nullptr, "1", "none", nullptr, "fetch: Kein Lesekanal nach Hause: (Attrappe)", 1,
     false},
    {"more than the most", FETCH_CONNECTION, "/nowhere/d", nullptr, "big", nullptr, "größer als 1048576 Bytes", 1, false},
    {"not installed", FETCH_CONNECTION, "/nowhere/e", nullptr, "gone", "from here", nullptr, 0, false},
    {"turned on, not installed", FETCH_CONNECTION, "/nowhere/e", "1", "gone", nullptr,
     "vellcopy: vellfetch konnte nicht gestartet werden", 0, false},
};

}  // namespace bb
