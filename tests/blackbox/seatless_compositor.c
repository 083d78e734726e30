/* Test tool: a Wayland compositor that offers wlroots' data-control
 * manager and no seat, as a headless compositor without input devices
 * does. It listens on the socket NAME in XDG_RUNTIME_DIR, prints "ready"
 * and serves until it is stopped; a client that binds the manager gets an
 * object that does nothing.
 * Usage: seatless_compositor NAME */
#include <stdio.h>

#include <wayland-server.h>

extern const struct wl_interface zwlr_data_control_manager_v1_interface;

static void bind_manager(struct wl_client *client, void *data, uint32_t version, uint32_t id) {
    (void)data;
    if (!wl_resource_create(client, &zwlr_data_control_manager_v1_interface, (int)version, id)) {
        wl_client_post_no_memory(client);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: seatless_compositor NAME\n");
        return 2;
    }
    struct wl_display *display = wl_display_create();
    if (!display || wl_display_add_socket(display, argv[1]) != 0) {
        perror("seatless_compositor: socket");
        return 1;
    }
    if (!wl_global_create(display, &zwlr_data_control_manager_v1_interface, 1, NULL, bind_manager)) return 1;
    printf("ready\n");
    fflush(stdout);
    wl_display_run(display);
    wl_display_destroy(display);
    return 0;
}
