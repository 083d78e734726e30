/* Test tool: puts one selection with several MIME types on the Wayland
 * clipboard, as a password manager does, which wl-copy 2.1.0 cannot.
 * Usage: offer_client [--delay MS|--trickle MS|--stall MS] TYPE CONTENT [TYPE CONTENT ...]
 *        offer_client --watch
 * A CONTENT of @PATH is that file's content. Prints "ready T" once the
 * selection is set (T: the monotonic clock in nanoseconds when it was
 * asked for), "asked" when a reader asks for a type (answered MS
 * milliseconds later), and serves it until another client takes the
 * clipboard. With --trickle it sends one byte every MS milliseconds and
 * prints "ended T" once the reader no longer takes them; with --stall it
 * sends the content at once and then holds the pipe open MS milliseconds
 * before it ends it.
 * --watch prints "selection T" whenever a selection arrives.
 *        offer_client --flood N
 * asks the current selection for its text N times at once, each into a
 * pipe shrunk to 4 KiB that it never reads, prints "flooded" and holds
 * them open: a reader that would take every descriptor of the owner. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>

#include "data-control-client.h"

static struct wl_seat *seat;
static struct zwlr_data_control_manager_v1 *manager;
static int pairs;
static char **words;
static int cancelled;
static int delay_ms;
static int trickle_ms;
static int stall_ms;
static int watching;
static struct zwlr_data_control_offer_v1 *flooded_offer;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* A word, or the content of the file an @PATH names. */
static const char *content_of(const char *word, size_t *size) {
    if (word[0] != '@') {
        *size = strlen(word);
        return word;
    }
    int fd = open(word + 1, O_RDONLY);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        *size = 0;
        return "";
    }
    char *bytes = malloc((size_t)status.st_size + 1);
    size_t got = 0;
    while (bytes && got < (size_t)status.st_size) {
        ssize_t n = read(fd, bytes + got, (size_t)status.st_size - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    *size = got;
    return bytes ? bytes : "";
}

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
    printf("asked\n");
    fflush(stdout);
    if (delay_ms > 0) usleep((useconds_t)delay_ms * 1000);
    for (int i = 0; i < pairs; ++i) {
        if (strcmp(words[2 * i], type) != 0) continue;
        size_t left = 0;
        const char *content = content_of(words[2 * i + 1], &left);
        while (trickle_ms > 0 && left > 0 && write(fd, content, 1) == 1) {
            ++content;
            --left;
            usleep((useconds_t)trickle_ms * 1000);
        }
        if (trickle_ms > 0) {
            printf("ended %lld\n", now_ns());
            fflush(stdout);
            left = 0;
        }
        while (left > 0) {
            ssize_t put = write(fd, content, left);
            if (put <= 0) break;
            content += put;
            left -= (size_t)put;
        }
    }
    if (stall_ms > 0) usleep((useconds_t)stall_ms * 1000);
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
    if (!watching) zwlr_data_control_offer_v1_destroy(offer);
}

static void device_selection(void *data, struct zwlr_data_control_device_v1 *device,
                             struct zwlr_data_control_offer_v1 *offer) {
    (void)data;
    (void)device;
    if (!watching || !offer) return;
    if (watching == 3) {
        if (flooded_offer) zwlr_data_control_offer_v1_destroy(flooded_offer);
        flooded_offer = offer;
        return;
    }
    if (watching > 1) {
        printf("selection %lld\n", now_ns());
        fflush(stdout);
    }
    zwlr_data_control_offer_v1_destroy(offer);
}

static void device_finished(void *data, struct zwlr_data_control_device_v1 *device) {
    (void)data;
    (void)device;
    cancelled = 1;
}

static const struct zwlr_data_control_device_v1_listener device_listener = {device_offer, device_selection,
                                                                             device_finished};

/* Every receive is a descriptor for the owner until it gives it up. */
static int flood(struct wl_display *display, int count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    struct zwlr_data_control_device_v1 *device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &device_listener, NULL);
    wl_display_roundtrip(display);
    if (!flooded_offer) {
        fprintf(stderr, "offer_client: no selection to ask\n");
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            fprintf(stderr, "offer_client: no pipe after %d\n", i);
            return 1;
        }
        fcntl(ends[1], F_SETPIPE_SZ, 4096);
        zwlr_data_control_offer_v1_receive(flooded_offer, "text/plain;charset=utf-8", ends[1]);
        close(ends[1]);
        if (i % 20 == 19) wl_display_roundtrip(display);
    }
    wl_display_roundtrip(display);
    printf("flooded\n");
    fflush(stdout);
    while (wl_display_dispatch(display) != -1) {
    }
    return 0;
}

int main(int argc, char **argv) {
    int flood_count = 0;
    if (argc == 3 && strcmp(argv[1], "--flood") == 0) {
        watching = 3;
        flood_count = atoi(argv[2]);
        argc = 1;
    } else if (argc == 2 && strcmp(argv[1], "--watch") == 0) {
        watching = 1;
        argc = 1;
    } else if (argc > 2 && (strcmp(argv[1], "--delay") == 0 || strcmp(argv[1], "--trickle") == 0 ||
                            strcmp(argv[1], "--stall") == 0)) {
        *(strcmp(argv[1], "--delay") == 0 ? &delay_ms : strcmp(argv[1], "--trickle") == 0 ? &trickle_ms : &stall_ms) =
            atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (!watching && (argc < 3 || argc % 2 == 0)) {
        fprintf(stderr, "usage: offer_client [--delay MS|--trickle MS|--stall MS] TYPE CONTENT [TYPE CONTENT ...] | --watch | --flood N\n");
        return 2;
    }
    /* A reader that gives up closes its end: a failed write, not an end. */
    signal(SIGPIPE, SIG_IGN);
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
    if (flood_count > 0) return flood(display, flood_count);
    if (watching) {
        struct zwlr_data_control_device_v1 *device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        zwlr_data_control_device_v1_add_listener(device, &device_listener, NULL);
        wl_display_roundtrip(display);
        watching = 2; /* the selection found at the start is not a change */
        printf("ready %lld\n", now_ns());
        fflush(stdout);
        while (wl_display_dispatch(display) != -1) {
        }
        return 0;
    }
    struct zwlr_data_control_source_v1 *source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, NULL);
    for (int i = 0; i < pairs; ++i) zwlr_data_control_source_v1_offer(source, words[2 * i]);
    struct zwlr_data_control_device_v1 *device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &device_listener, NULL);
    const long long asked = now_ns();
    zwlr_data_control_device_v1_set_selection(device, source);
    wl_display_roundtrip(display);
    printf("ready %lld\n", asked);
    fflush(stdout);
    while (!cancelled && wl_display_dispatch(display) != -1) {
    }
    wl_display_disconnect(display);
    return 0;
}
