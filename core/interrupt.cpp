#include "interrupt.hpp"

#include <atomic>

namespace rf {

namespace {

std::atomic<InterruptPoll> installed_poll{nullptr};

}  // namespace

InterruptPoll set_interrupt_poll(InterruptPoll poll) { return installed_poll.exchange(poll); }

void check_interrupt() {
    const InterruptPoll poll = installed_poll.load(std::memory_order_relaxed);
    if (poll != nullptr && poll()) throw Interrupted{};
}

}  // namespace rf
