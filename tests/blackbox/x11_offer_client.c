/* Owns CLIPBOARD on $DISPLAY with several targets at once, as password
 * managers do, until another client takes it:
 *   x11_offer_client [--silent|--incr-stall|--slow-hint] TARGET VALUE [TARGET VALUE...]
 * It prints "owner" once the selection is its own. With --silent it never
 * answers a request: an owner that hangs; with --incr-stall it answers
 * TARGETS, then announces every value as INCR and never sends a piece;
 * with --slow-hint it answers for the password manager's hint after 300 ms.
 *   x11_offer_client --take-and-stall [RESUME]
 * asks for UTF8_STRING instead, takes the first piece of an INCR answer,
 * prints "stalled" and never asks for the next: a requestor that hangs.
 * With RESUME it goes on once that file exists, taking piece after piece,
 * and prints "complete N" (N: the bytes taken) after the empty last piece,
 * or "incomplete N" when none comes for 3 s, and "mixed" before either if
 * a byte differed from the first one.
 *   x11_offer_client --trickle MS [--flood] TARGET VALUE ...
 * answers a text target as INCR and then sends one byte every MS
 * milliseconds, never the end, printing "piece T" (T: the monotonic
 * clock in ms) for each; with --flood it changes a property of the
 * requestor's window meanwhile, as fast as the server takes it.
 *   x11_offer_client --huge-atoms N LENGTH TARGET VALUE ...
 * lists N atoms of its own with names LENGTH bytes long among its targets.
 *   x11_offer_client --linger TARGET VALUE
 * answers TARGET as INCR, printing "announced", and sends nothing while
 * the selection is its own; once it is taken, it prints "lingering" and
 * puts VALUE into the requestor's property at every delete of it, as an
 * owner that goes on with a transfer its requestor gave up. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

/* Whether a new piece came into the property within the time. */
static int next_piece_within(xcb_connection_t* c, xcb_atom_t property, int ms) {
    for (;;) {
        xcb_flush(c);
        for (xcb_generic_event_t* event; (event = xcb_poll_for_event(c)); free(event)) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
            const xcb_property_notify_event_t* notify = (const xcb_property_notify_event_t*)event;
            if (notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE) {
                free(event);
                return 1;
            }
        }
        struct pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
        if (poll(&fd, 1, ms) <= 0) return 0;
    }
}

static int take_and_stall(xcb_connection_t* c, xcb_window_t window, const char* resume) {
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
    if (!resume) {
        for (xcb_generic_event_t* event; (event = xcb_wait_for_event(c)); free(event)) {
        }
        return 0;
    }
    while (access(resume, F_OK) != 0) usleep(10000);
    size_t taken = 0;
    int first = -1, mixed = 0;
    for (;;) {
        /* Taking the piece deletes it: the sign for the next. */
        reply = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x7fffffff), NULL);
        if (!reply) return 6;
        const int length = xcb_get_property_value_length(reply);
        const unsigned char* bytes = xcb_get_property_value(reply);
        for (int i = 0; i < length; ++i) {
            if (first < 0) first = bytes[i];
            mixed |= bytes[i] != first;
        }
        free(reply);
        taken += (size_t)length;
        if (length == 0) break;
        if (!next_piece_within(c, property, 3000)) {
            printf("%sincomplete %zu\n", mixed ? "mixed\n" : "", taken);
            fflush(stdout);
            return 0;
        }
    }
    printf("%scomplete %zu\n", mixed ? "mixed\n" : "", taken);
    fflush(stdout);
    return 0;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The notice that answers a request, refusing it until a property is set. */
static xcb_selection_notify_event_t answer_to(const xcb_selection_request_event_t* request) {
    xcb_selection_notify_event_t notify = {0};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request->time;
    notify.requestor = request->requestor;
    notify.selection = request->selection;
    notify.target = request->target;
    return notify;
}

/* Feeds an INCR transfer a byte at a time until the selection is taken
 * from us; the requestor has been told of it already. */
static int trickle(xcb_connection_t* c, const xcb_selection_request_event_t* request, int ms, int flood) {
    const xcb_atom_t junk = intern(c, "TRICKLE_FLOOD");
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &events);
    const uint32_t size = 1u << 20;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, intern(c, "INCR"), 32, 1, &size);
    xcb_selection_notify_event_t notify = answer_to(request);
    notify.property = request->property;
    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, (const char*)&notify);
    xcb_flush(c);
    int taken = 0;
    long long next = now_ms() + ms;
    for (;;) {
        if (flood) {
            for (int i = 0; i < 200; ++i) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, junk, XCB_ATOM_STRING, 8, 4, "junk");
            }
        }
        xcb_flush(c);
        for (xcb_generic_event_t* event; (event = xcb_poll_for_event(c)); free(event)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_SELECTION_CLEAR) return 0;
            const xcb_property_notify_event_t* changed = (const xcb_property_notify_event_t*)event;
            if (type == XCB_PROPERTY_NOTIFY && changed->window == request->requestor &&
                changed->atom == request->property && changed->state == XCB_PROPERTY_DELETE) {
                taken = 1;
            }
        }
        if (xcb_connection_has_error(c)) return 0;
        if (taken && now_ms() >= next) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, request->target, 8, 1, "t");
            printf("piece %lld\n", now_ms());
            fflush(stdout);
            taken = 0;
            next = now_ms() + ms;
        }
        if (!flood) usleep(10000);
    }
}

static int linger(xcb_connection_t* c, const xcb_selection_request_event_t* asked, const char* value) {
    const xcb_selection_request_event_t request = *asked;
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &events);
    const uint32_t size = 1u << 20;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, intern(c, "INCR"), 32, 1, &size);
    xcb_selection_notify_event_t notify = answer_to(&request);
    notify.property = request.property;
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, (const char*)&notify);
    xcb_flush(c);
    printf("announced\n");
    fflush(stdout);
    int lingering = 0;
    for (xcb_generic_event_t* event; (event = xcb_wait_for_event(c)); free(event)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_CLEAR) {
            lingering = 1;
            printf("lingering\n");
            fflush(stdout);
        }
        const xcb_property_notify_event_t* changed = (const xcb_property_notify_event_t*)event;
        if (lingering && type == XCB_PROPERTY_NOTIFY && changed->window == request.requestor &&
            changed->atom == request.property && changed->state == XCB_PROPERTY_DELETE) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, request.target, 8,
                                (uint32_t)strlen(value), value);
            xcb_flush(c);
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    int first = 1;
    const int silent = argc > 1 && strcmp(argv[1], "--silent") == 0;
    const int incr_stall = argc > 1 && strcmp(argv[1], "--incr-stall") == 0;
    const int take = argc > 1 && strcmp(argv[1], "--take-and-stall") == 0;
    const int slow_hint = argc > 1 && strcmp(argv[1], "--slow-hint") == 0;
    const int lingers = argc > 1 && strcmp(argv[1], "--linger") == 0;
    if (silent || incr_stall || slow_hint || lingers) first = 2;
    int trickle_ms = 0, flood = 0, huge = 0, huge_length = 0;
    if (argc > 2 && strcmp(argv[1], "--trickle") == 0) {
        trickle_ms = atoi(argv[2]);
        first = 3;
        if (argc > 3 && strcmp(argv[3], "--flood") == 0) flood = first = 4;
    } else if (argc > 3 && strcmp(argv[1], "--huge-atoms") == 0) {
        huge = atoi(argv[2]);
        huge_length = atoi(argv[3]);
        first = 4;
    }
    const int count = (argc - first) / 2;
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) return 2;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &events);
    if (take) return take_and_stall(c, window, argc > 2 ? argv[2] : NULL);
    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targets = intern(c, "TARGETS");
    xcb_atom_t* types = calloc((size_t)count + (size_t)huge + 1, sizeof *types);
    for (int i = 0; i < count; ++i) types[i] = intern(c, argv[first + 2 * i]);
    if (huge > 0) {
        char* name = malloc((size_t)huge_length + 1);
        xcb_intern_atom_cookie_t* cookies = calloc((size_t)huge, sizeof *cookies);
        const unsigned salt = (unsigned)getpid();
        for (int i = 0; i < huge; ++i) {
            memset(name, 'n', (size_t)huge_length);
            snprintf(name, (size_t)huge_length, "huge-%u-%d-", salt, i);
            name[strlen(name)] = 'n';
            cookies[i] = xcb_intern_atom(c, 0, (uint16_t)huge_length, name);
        }
        for (int i = 0; i < huge; ++i) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], NULL);
            types[count + i] = reply ? reply->atom : XCB_ATOM_NONE;
            free(reply);
        }
        free(cookies);
        free(name);
    }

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
        xcb_selection_notify_event_t notify = answer_to(request);
        if (request->target == targets) {
            /* Our own atoms after the types, TARGETS last. */
            xcb_atom_t* listed = calloc((size_t)count + (size_t)huge + 1, sizeof *listed);
            memcpy(listed, types, ((size_t)count + (size_t)huge) * sizeof *listed);
            listed[count + huge] = targets;
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, request->property, XCB_ATOM_ATOM, 32,
                                (uint32_t)(count + huge) + 1, listed);
            free(listed);
            notify.property = request->property;
        }
        for (int i = 0; i < count; ++i) {
            if (request->target != types[i]) continue;
            if (trickle_ms > 0) return trickle(c, request, trickle_ms, flood);
            if (lingers) return linger(c, request, argv[first + 2 * i + 1]);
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
