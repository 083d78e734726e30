/* Test tool: puts one selection with several MIME types on the Wayland
 * clipboard, as a password manager does, which wl-copy 2.1.0 cannot.
 * Usage: offer_client TYPE CONTENT [TYPE CONTENT ...]
 * Prints "ready" once the selection is set, then serves it until another
 * client takes the clipboard. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <wayland-client.h>

#include "data-control-client.h"

static struct wl_seat *seat;
static struct zwlr_data_control_manager_v1 *manager;
static int pairs;
static char **words;
static int cancelled;

static void global_added(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                         uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        manager = wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1);
    }
}

static void global_removed(void *data, struct wl_registry *registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

static void send_type(void *data, struct zwlr_data_control_source_v1 *source, const char *type, int32_t fd) {
    (void)data;
    (void)source;
    for (int i = 0; i < pairs; ++i) {
        if (strcmp(words[2 * i], type) != 0) continue;
        const char *content = words[2 * i + 1];
        size_t left = strlen(content);
        while (left > 0) {
            ssize_t put = write(fd, content, left);
            if (put <= 0) break;
            content += put;
            left -= (size_t)put;
        }
    }
    close(fd);
}

static void source_cancelled(void *data, struct zwlr_data_control_source_v1 *source) {
    (void)data;
    (void)source;
    cancelled = 1;
}

static const struct zwlr_data_control_source_v1_listener source_listener = {send_type, source_cancelled};

static void device_offer(void *data, struct zwlr_data_control_device_v1 *device, struct zwlr_data_control_offer_v1 *offer) {
    (void)data;
    (void)device;
    zwlr_data_control_offer_v1_destroy(offer);
}

static void device_selection(void *data, struct zwlr_data_control_device_v1 *device,
                             struct zwlr_data_control_offer_v1 *offer) {
    (void)data;
    (void)device;
    (void)offer;
}

static void device_finished(void *data, struct zwlr_data_control_device_v1 *device) {
    (void)data;
    (void)device;
    cancelled = 1;
}

static const struct zwlr_data_control_device_v1_listener device_listener = {device_offer, device_selection,
                                                                             device_finished};

int main(int argc, char **argv) {
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "usage: offer_client TYPE CONTENT [TYPE CONTENT ...]\n");
        return 2;
    }
    pairs = (argc - 1) / 2;
    words = argv + 1;
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "offer_client: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!seat || !manager) {
        fprintf(stderr, "offer_client: the compositor has no seat or no data-control\n");
        return 1;
    }
    struct zwlr_data_control_source_v1 *source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, NULL);
    for (int i = 0; i < pairs; ++i) zwlr_data_control_source_v1_offer(source, words[2 * i]);
    struct zwlr_data_control_device_v1 *device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &device_listener, NULL);
    zwlr_data_control_device_v1_set_selection(device, source);
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    while (!cancelled && wl_display_dispatch(display) != -1) {
    }
    wl_display_disconnect(display);
    return 0;
}
