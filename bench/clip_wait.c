/* Benchmark tool: waits until the X11 CLIPBOARD gets a new owner, then
 * exits 0 (1 when the X server cannot be reached). The way scripts learn
 * of an X11 copy without polling: a loop around it runs a reader after
 * each copy.
 * Usage: vellbench-clipwait */
#include <stdlib.h>
#include <string.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

int main(void) {
    xcb_connection_t *connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) return 1;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_intern_atom_reply_t *clipboard =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 9, "CLIPBOARD"), NULL);
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!clipboard || !xfixes || !xfixes->present) return 1;
    free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0), NULL));
    xcb_xfixes_select_selection_input(connection, screen->root, clipboard->atom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(connection);
    for (xcb_generic_event_t *event; (event = xcb_wait_for_event(connection)) != NULL; free(event)) {
        if ((event->response_type & 0x7f) == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) return 0;
    }
    return 1;
}
