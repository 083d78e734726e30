/* Benchmark tool: a desktop client that reads the text of every new
 * clipboard selection itself, the moment it is told of it: through
 * data-control on Wayland (when WAYLAND_DISPLAY is set), else through
 * XFixes on X11. Nothing is started per copy and nothing written before
 * the time is taken, so what it measures is the owner's part alone.
 * For each selection read in whole it writes OUT.time (the monotonic clock
 * in nanoseconds when the last byte was in) and then OUT (the text), each
 * renamed into place, so that OUT.time always belongs to the OUT beside
 * it. Only small copies: an X11 answer in INCR pieces is not read.
 * Usage: vellbench-desktop-reader OUT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "wlr-data-control-client.h"

/* Follows clipboard changes in an event loop and turns each one it can read into a timestamp file
   and a text file. main derives the file names, then hands control to one of two loops that run
   until the display connection ends or fails. On Wayland, callbacks gather an offer and its types
   in the shared statics before the selection event triggers the read. On X11, an ownership event
   triggers a conversion request, and a later event says that the answer can be fetched. Both ways
   take the time first and end in report. */
static char *out_path, *out_part, *time_path, *time_part;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* Seconds are widened before the multiplication: 12 s and 345 ns give 12000000345. */
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Writes under the name `part` and renames over `path`, so a reader polling `path` doesn't see a
   file still being filled. A short write advances `bytes` and goes round again. */
static void put_file(const char *path, const char *part, const char *bytes, size_t size) {
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (size > 0) {
        ssize_t put = write(fd, bytes, size);
        if (put <= 0) break;
        bytes += put;
        size -= (size_t)put;
    }
    close(fd);
    rename(part, path);
}

/* The time first, then the text, which is what the bench waits for. */
static void report(long long done_ns, const char *bytes, size_t size) {
    /* A 64-bit value needs at most 20 characters with its sign, so the newline and terminator fit
       too. */
    char line[32];
    const int length = snprintf(line, sizeof line, "%lld\n", done_ns);
    put_file(time_path, time_part, line, (size_t)length);
    put_file(out_path, out_part, bytes, size);
}

/* Wayland */

static struct wl_seat *seat;
static struct zwlr_data_control_manager_v1 *manager;
/* The latest offer not yet claimed by a selection event. Whoever destroys or takes it over must
   replace or clear this pointer. */
static struct zwlr_data_control_offer_v1 *announced;
static int announced_text;

static void global_added(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                         uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        /* Bound at version 1, which has no primary selection event, so the three handlers in
           device_listener suffice. */
        manager = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1);
    }
}

static void global_removed(void *data, struct wl_registry *registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

static void offer_type(void *data, struct zwlr_data_control_offer_v1 *offer, const char *type) {
    (void)data;
    /* Types arrive one event at a time after the offer itself; the match is exact, so plain
       "text/plain" doesn't count. */
    if (offer == announced && strcmp(type, "text/plain;charset=utf-8") == 0) announced_text = 1;
}

static const struct zwlr_data_control_offer_v1_listener offer_listener = {offer_type};

static void device_offer(void *data, struct zwlr_data_control_device_v1 *device, struct zwlr_data_control_offer_v1 *offer) {
    (void)device;
    (void)data;
    /* An offer still held here was never claimed by a selection, so it is released before its
       successor takes the place. */
    if (announced) zwlr_data_control_offer_v1_destroy(announced);
    announced = offer;
    announced_text = 0;
    /* The listener must be attached within this callback, since the type events for the offer
       follow directly. */
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, NULL);
}

static void device_selection(void *data, struct zwlr_data_control_device_v1 *device,
                             struct zwlr_data_control_offer_v1 *offer) {
    struct wl_display *display = data;
    (void)device;
    /* A null offer means that the clipboard is now empty. */
    if (!offer) return;
    if (offer != announced || !announced_text) {
        zwlr_data_control_offer_v1_destroy(offer);
        if (offer == announced) announced = NULL;
        return;
    }
    /* From here this function owns the offer; clearing the pointer keeps device_offer from
       destroying it a second time. */
    announced = NULL;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) exit(1);
    zwlr_data_control_offer_v1_receive(offer, "text/plain;charset=utf-8", ends[1]);
    /* libwayland duplicated the descriptor when queuing the request. Our own write end has to go,
       or the read below would never see the end of the data. */
    close(ends[1]);
    /* The loop below blocks outside the dispatcher, so without this flush the request could stay
       in the buffer and the owner would never write. */
    wl_display_flush(display);
    static char text[1 << 16];
    size_t size = 0;
    for (ssize_t got; size < sizeof text && (got = read(ends[0], text + size, sizeof text - size)) != 0;) {
        if (got < 0) break;
        size += (size_t)got;
    }
    const long long done = now_ns();
    close(ends[0]);
    zwlr_data_control_offer_v1_destroy(offer);
    report(done, text, size);
}

static void device_finished(void *data, struct zwlr_data_control_device_v1 *device) {
    (void)data;
    (void)device;
    exit(1);
}

static const struct zwlr_data_control_device_v1_listener device_listener = {device_offer, device_selection,
                                                                             device_finished};

static int read_wayland(void) {
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) return 1;
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* One round trip is enough: the globals already present are announced before the answer to it
       arrives. */
    wl_display_roundtrip(display);
    if (!seat || !manager) return 1;
    struct zwlr_data_control_device_v1 *device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    /* The display travels as the callback data because device_selection needs it to flush. */
    zwlr_data_control_device_v1_add_listener(device, &device_listener, display);
    while (wl_display_dispatch(display) != -1) {
    }
    return 1;
}

/* X11 */

static xcb_atom_t atom(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    const xcb_atom_t found = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return found;
}

static int read_x11(void) {
    xcb_connection_t *connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t clipboard = atom(connection, "CLIPBOARD");
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    const xcb_atom_t property = atom(connection, "VELLBENCH_READ");
    /* This reply belongs to the connection's cache and must not be freed, unlike the others here. */
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return 1;
    /* XFixes requires the client to negotiate a version before its other requests; the answer
       itself isn't needed. */
    free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0), NULL));
    const xcb_window_t window = xcb_generate_id(connection);
    /* Never mapped: the window exists to receive events and to hold the property the owner writes
       its answer into. */
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, NULL);
    xcb_xfixes_select_selection_input(connection, window, clipboard, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(connection);
    for (xcb_generic_event_t *event; (event = xcb_wait_for_event(connection)) != NULL; free(event)) {
        /* The top bit marks events sent by another client, as selection answers are: 159 becomes
           31, XCB_SELECTION_NOTIFY. */
        const int type = event->response_type & 0x7f;
        if (type == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) {
            const xcb_xfixes_selection_notify_event_t *owner = (const void *)event;
            /* The selection lost its owner, so there is nobody to ask. `continue` still runs
               free(event) in the loop header. */
            if (owner->owner == XCB_WINDOW_NONE) continue;
            xcb_convert_selection(connection, window, clipboard, utf8, property, owner->selection_timestamp);
            xcb_flush(connection);
        } else if (type == XCB_SELECTION_NOTIFY) {
            const xcb_selection_notify_event_t *notify = (const void *)event;
            /* No property means that the owner refused the conversion to UTF-8. */
            if (notify->property == XCB_ATOM_NONE) continue;
            /* The length counts 4-byte units, so 1 << 14 asks for up to 65536 bytes. The property
               is deleted once read to its end. */
            xcb_get_property_reply_t *reply = xcb_get_property_reply(
                connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 14),
                NULL);
            const long long done = now_ns();
            /* An INCR answer has another type and fails here; a 70000-byte text leaves 4464 bytes
               behind and is skipped too. */
            if (reply && reply->type == utf8 && reply->bytes_after == 0) {
                report(done, xcb_get_property_value(reply), (size_t)xcb_get_property_value_length(reply));
            }
            free(reply);
        }
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vellbench-desktop-reader OUT\n");
        return 2;
    }
    out_path = argv[1];
    /* For "clip" these are clip.part, clip.time and clip.time.part, all beside the target, so that
       each rename stays within one directory. */
    if (asprintf(&out_part, "%s.part", out_path) < 0 || asprintf(&time_path, "%s.time", out_path) < 0 ||
        asprintf(&time_part, "%s.time.part", out_path) < 0) {
        return 1;
    }
    const char *wayland = getenv("WAYLAND_DISPLAY");
    /* An empty WAYLAND_DISPLAY counts as unset. */
    return wayland && *wayland ? read_wayland() : read_x11();
}
