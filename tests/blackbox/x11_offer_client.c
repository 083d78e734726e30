/* Owns CLIPBOARD on $DISPLAY with several targets at once, as password
 * managers do, until another client takes it:
 *   x11_offer_client [--silent|--incr-stall|--slow-hint] TARGET VALUE [TARGET VALUE...]
 * It prints "owner" once the selection is its own. With --silent it never
 * answers a request: an owner that hangs; with --incr-stall it answers
 * TARGETS, then announces every value as INCR and never sends a piece;
 * with --slow-hint it answers for the password manager's hint after 300 ms.
 *   x11_offer_client --take-and-stall
 * asks for UTF8_STRING instead, takes the first piece of an INCR answer,
 * prints "stalled" and never asks for the next: a requestor that hangs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}

static xcb_generic_event_t* next_of(xcb_connection_t* c, uint8_t type) {
    for (xcb_generic_event_t* event; (event = xcb_wait_for_event(c)); free(event)) {
        if ((event->response_type & 0x7f) == type) return event;
    }
    exit(4);
}

static int take_and_stall(xcb_connection_t* c, xcb_window_t window) {
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t property = intern(c, "STALLED_TRANSFER");
    const xcb_atom_t incr = intern(c, "INCR");
    xcb_convert_selection(c, window, clipboard, intern(c, "UTF8_STRING"), property, XCB_CURRENT_TIME);
    xcb_flush(c);
    free(next_of(c, XCB_SELECTION_NOTIFY));
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 16), NULL);
    if (!reply || reply->type != incr) return 5;
    free(reply);
    /* The delete above asked for the first piece. */
    for (;;) {
        xcb_property_notify_event_t* notify = (xcb_property_notify_event_t*)next_of(c, XCB_PROPERTY_NOTIFY);
        const int piece = notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
        free(notify);
        if (piece) break;
    }
    printf("stalled\n");
    fflush(stdout);
    for (xcb_generic_event_t* event; (event = xcb_wait_for_event(c)); free(event)) {
    }
    return 0;
}

int main(int argc, char** argv) {
    int first = 1;
    const int silent = argc > 1 && strcmp(argv[1], "--silent") == 0;
    const int incr_stall = argc > 1 && strcmp(argv[1], "--incr-stall") == 0;
    const int take = argc > 1 && strcmp(argv[1], "--take-and-stall") == 0;
    const int slow_hint = argc > 1 && strcmp(argv[1], "--slow-hint") == 0;
    if (silent || incr_stall || slow_hint) first = 2;
    const int count = (argc - first) / 2;
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) return 2;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &events);
    if (take) return take_and_stall(c, window);
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targets = intern(c, "TARGETS");
    xcb_atom_t* types = calloc((size_t)count + 1, sizeof *types);
    for (int i = 0; i < count; ++i) types[i] = intern(c, argv[first + 2 * i]);

    /* The time of an empty append is the time to own the selection by. */
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, targets, XCB_ATOM_ATOM, 32, 0, NULL);
    xcb_flush(c);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    for (xcb_generic_event_t* event; time == XCB_CURRENT_TIME && (event = xcb_wait_for_event(c)); free(event)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) time = ((xcb_property_notify_event_t*)event)->time;
    }
    xcb_set_selection_owner(c, window, clipboard, time);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), NULL);
    if (!owner || owner->owner != window) return 3;
    free(owner);
    printf("owner\n");
    fflush(stdout);

    for (xcb_generic_event_t* event; (event = xcb_wait_for_event(c)); free(event)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_CLEAR) return 0;
        if (type != XCB_SELECTION_REQUEST || silent) continue;
        const xcb_selection_request_event_t* request = (const xcb_selection_request_event_t*)event;
        xcb_selection_notify_event_t notify = {0};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        if (request->target == targets) {
            types[count] = targets;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, XCB_ATOM_ATOM, 32,
                                (uint32_t)count + 1, types);
            notify.property = request->property;
        }
        for (int i = 0; i < count; ++i) {
            if (request->target != types[i]) continue;
            if (incr_stall) {
                const uint32_t size = 1u << 20;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, intern(c, "INCR"),
                                    32, 1, &size);
                notify.property = request->property;
                continue;
            }
            if (slow_hint && strcmp(argv[first + 2 * i], "x-kde-passwordManagerHint") == 0) usleep(300000);
            const char* value = argv[first + 2 * i + 1];
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, types[i], 8,
                                (uint32_t)strlen(value), value);
            notify.property = request->property;
        }
        xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, (const char*)&notify);
        xcb_flush(c);
    }
    return 0;
}
