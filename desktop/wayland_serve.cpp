// Serving an offer of ours: each reader's pipe written as far as it takes
// whenever the loop finds it writable, from the slot's file.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "sys.hpp"
#include "wayland_data_control.hpp"

namespace wayland_data_control {

template <class P>
void DataControlClipboard<P>::on_send(void* data, typename P::Source* proxy, const char*, std::int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    UniqueFd reader(fd);
    const auto source = std::find_if(self->sources_.begin(), self->sources_.end(),
                                     [&](const OwnSource& s) { return s.proxy == proxy; });
    if (source == self->sources_.end() || set_nonblocking(reader.get())) return;
    std::size_t pipe_size = 0;
    if (source->content->size() > LARGE_CONTENT) {
        widen_pipe(reader.get(), static_cast<int>(SERVE_CHUNK));
        pipe_size = pipe_capacity(reader.get()).value_or(0);
    }
    auto& serving = self->serving_;
    if (serving.size() >= self->serve_cap_) {
        serving.erase(std::min_element(serving.begin(), serving.end(), [](const Serving& a, const Serving& b) {
            return a.last_progress < b.last_progress;
        }));
    }
    const auto now = Clock::now();
    serving.push_back({std::move(reader), source->content, 0, pipe_size, now, now});
    // Most content fits into the pipe at once: then its descriptor is
    // given back before the next event.
    if (self->write_some_of(serving.back())) serving.pop_back();
    self->arm_deadline();
}

template <class P>
bool DataControlClipboard<P>::write_some_of(Serving& serving) {
    if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(SERVE_CHUNK);
    for (;;) {
        const std::size_t left = serving.content->size() - serving.at;
        if (left == 0) return true;
        std::size_t count = std::min(left, SERVE_CHUNK);
        // Only what the pipe has room for is read from the file: what a
        // write leaves over would be read again.
        if (serving.pipe_size > 0) {
            const std::size_t queued = queued_bytes(serving.fd.get()).value_or(0);
            if (queued >= serving.pipe_size) return false;
            count = std::min(count, serving.pipe_size - queued);
        }
        const auto got = serving.content->read_at(serving.at, scratch_.get(), count);
        // A slot written over or cut in place since it was offered ends
        // the transfer here.
        if (!got || *got == 0) return true;
        const auto put = write_some(serving.fd.get(), scratch_.get(), *got);
        // Full for now: the next wake-up goes on. Anything else (the
        // reader has gone) ends this transfer.
        if (!put) return !put.error().is(EAGAIN);
        serving.at += *put;
        serving.last_progress = Clock::now();
    }
}

template <class P>
void DataControlClipboard<P>::serve(std::span<const pollfd> ready) {
    for (const pollfd& fd : ready) {
        if (!(fd.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        const auto serving = std::find_if(serving_.begin(), serving_.end(),
                                          [&](const Serving& s) { return s.fd.get() == fd.fd; });
        if (serving != serving_.end() && write_some_of(*serving)) serving_.erase(serving);
    }
}

// For the other files of the class, which call these.
#define SERVE_MEMBERS(P) \
    template void DataControlClipboard<P>::on_send(void*, typename P::Source*, const char*, std::int32_t); \
    template void DataControlClipboard<P>::serve(std::span<const pollfd>);
SERVE_MEMBERS(ExtDataControl)
SERVE_MEMBERS(WlrDataControl)
#undef SERVE_MEMBERS

}  // namespace wayland_data_control
