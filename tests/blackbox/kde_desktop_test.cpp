// The desktop bridge under KDE Plasma's compositor, KWin, run headless
// with its virtual backend; and under a compositor that offers
// data-control but no seat.
#include <signal.h>
#include <sys/wait.h>

#include "process_watch.hpp"
#include "wayland_session.hpp"

using namespace bb;

namespace {

// Runs the desktop bridge against a headless KWin and copies text in on one side, then polls the
// other side until the same bytes arrive or the wait runs out. The Kde fixture starts the
// compositor, and the bridge is started by the test body, because one case needs a slot that was
// filled before it. Copies with several MIME types go through offer(), which launches the suite's
// own client. The last test swaps KWin for a compositor without a seat and compares the bridge's
// whole output and exit status.
const std::string BOTH_WAYS = "desktop: Wayland-Zwischenablage über wlr-data-control-unstable-v1, in beide Richtungen";
// KWin announces no selection to a reader while the clipboard is empty, so
// wl-paste waits then instead of failing.
constexpr int EMPTY_CLIPBOARD_WAIT_MS = 1500;

class Kde : public WaylandSession {
protected:
    void SetUp() override {
        if (!prepare({"dbus-run-session", "wl-copy", "wl-paste"})) return;
        if (!exists("/usr/bin/kwin_wayland")) {
            std::cout << "[  SKIPPED ] kwin_wayland is not installed\n";
            ready_ = false;
            return;
        }
        start_kwin();
    }

    // The suite's own client: several types at once, as password managers
    // offer them.
    pid_t offer(const std::vector<std::string>& pairs, const std::string& log) {
#ifdef OFFER_CLIENT_BIN
        // Pairs alternate between type and content, so the loop from 1 in steps of 2 picks out the
        // contents. The client rejects an empty list, so at least one pair is needed.
        const std::string client = tool(OFFER_CLIENT_BIN, "offer_client");
        for (std::size_t i = 1; i < pairs.size(); i += 2) remember(pairs[i]);
        std::vector<std::string> command{client};
        command.insert(command.end(), pairs.begin(), pairs.end());
        const pid_t pid = start(command, log);
        // The client prints "ready" after the round trip that follows set_selection, so the
        // compositor has handled the request by the time offer() returns. The client then goes on
        // serving, and the caller keeps its pid.
        EXPECT_TRUE(wait_until([&] { return read_file(sb().scratch(log)).find("ready") != std::string::npos; }))
            << read_file(sb().scratch(log));
        return pid;
#else
        static_cast<void>(pairs), static_cast<void>(log);
        return -1;
#endif
    }
};

}  // namespace

// What the bridge relies on: the wlroots protocol in the version that
// KWin 5.27 offers, seen in the globals that the compositor announces.
TEST_F(Kde, OffersDataControlInVersionTwo) {
    NEEDS_SESSION();
    // WAYLAND_DEBUG makes libwayland log the protocol messages, among them the registry's globals
    // with their versions. The time limit ends wl-paste, which would otherwise wait on the empty
    // clipboard.
    const std::string said = run({"env", "WAYLAND_DEBUG=1", "wl-paste", "--list-types"}, "", nullptr,
                                 EMPTY_CLIPBOARD_WAIT_MS);
    EXPECT_NE(said.find("\"zwlr_data_control_manager_v1\", 2)"), std::string::npos) << said;
}

TEST_F(Kde, TheSlotStoredBeforeTheBridgeStartsReachesTheEmptyClipboard) {
    NEEDS_SESSION();
    vellcopy("stored before the bridge under KWin");
    start_bridge(BOTH_WAYS);
    EXPECT_TRUE(wait_until([&] { return desktop() == "stored before the bridge under KWin"; }, 3000)) << desktop();
}

TEST_F(Kde, CopiesCrossBothWays) {
    NEEDS_SESSION();
    start_bridge(BOTH_WAYS);
    // The letter e after \x9f is written as \x65, since a plain e is a hex digit and would be read
    // as part of the escape.
    for (const std::string text : {"from KWin's clipboard", "two\nlines\n", "gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93"}) {
        wl_copy(text);
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << "slot: " << slot();
    }
    for (const std::string text : {"from the slot to KWin", "no final newline\nhere", "\xc3\xa4\n"}) {
        vellcopy(text);
        EXPECT_TRUE(wait_until([&] { return desktop() == text; }, 3000)) << "desktop: " << desktop();
    }
    // Six copies crossed by now, three in either direction, and the log still holds a single line.
    EXPECT_EQ(log_lines(), 1) << bridge_log();
}

#ifdef OFFER_CLIENT_BIN
TEST_F(Kde, ASecretNeverReachesTheSlot) {
    NEEDS_SESSION();
    start_bridge(BOTH_WAYS);
    vellcopy("kept under KWin");
    // The bridge's own offer has to be on the desktop first. If it came after the secret, it would
    // replace it and the test would show nothing.
    ASSERT_TRUE(wait_until([&] { return desktop() == "kept under KWin"; }));
    const pid_t secret = offer({"text/plain;charset=utf-8", "hunter2 under KWin", "text/plain", "hunter2 under KWin",
                                "x-kde-passwordManagerHint", "secret"},
                               "secret.out");
    ASSERT_TRUE(wait_until([&] { return desktop() == "hunter2 under KWin"; }));
    ::usleep(1500000);
    // That nothing arrives can only be seen after giving the bridge time. The wait above shows
    // that the secret really was the selection.
    EXPECT_EQ(slot(), "kept under KWin");
    copiers_.push_back(secret);
    // The same hint type with another value must pass, so it is the value "secret" that holds a
    // copy back. The copy that arrives also shows that the bridge still works after the refusal.
    copiers_.push_back(offer({"text/plain;charset=utf-8", "plain under KWin", "x-kde-passwordManagerHint", "other"},
                             "plain.out"));
    EXPECT_TRUE(wait_until([&] { return slot() == "plain under KWin"; }, 3000)) << slot();
}
#endif

TEST_F(Kde, StopsOnSigtermAndTakesItsOfferAlong) {
    NEEDS_SESSION();
    start_bridge(BOTH_WAYS);
    vellcopy("served by the bridge under KWin");
    ASSERT_TRUE(wait_until([&] { return desktop() == "served by the bridge under KWin"; }));
    ASSERT_TRUE(stops_on_sigterm(bridge_, 3000));
    EXPECT_EQ(log_lines(), 1) << bridge_log();
    int pasted = 0;
    // With the bridge gone nobody serves the selection, so wl-paste either fails or is ended by
    // the time limit. A zero status would mean the offer outlived its owner.
    const std::string left = run({"wl-paste", "--no-newline"}, "", &pasted, EMPTY_CLIPBOARD_WAIT_MS);
    EXPECT_NE(pasted, 0) << "still on the desktop: " << left;
    EXPECT_EQ(slot(), "served by the bridge under KWin");
}

#ifdef SEATLESS_COMPOSITOR_BIN
namespace {

// data-control without a seat, as phoc and other compositors offer it when
// they run without input devices.
class Seatless : public WaylandSession {
protected:
    void SetUp() override {
        if (!prepare({})) return;
        const std::string compositor = tool(SEATLESS_COMPOSITOR_BIN, "seatless_compositor");
        server_ = start({compositor, "wayland-4"}, "compositor.log");
        ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("compositor.log")) == "ready\n"; }))
            << read_file(sb().scratch("compositor.log"));
    }
};

}  // namespace

TEST_F(Seatless, TheMissingSeatIsNamedInOneLineAndNotRetried) {
    NEEDS_SESSION();
    int status = 0;
    const std::string said = run({bridge_bin_}, "", &status);
    EXPECT_EQ(status, 69);
    // The comparison covers the whole output, so a second attempt that logged anything would fail
    // it.
    EXPECT_EQ(said, "desktop: Der Wayland-Compositor (wayland-4) bietet data-control, aber keinen Sitz (wl_seat). "
                    "DISPLAY ist nicht gesetzt; keine Zwischenablage erreichbar.\n");
}
#endif
