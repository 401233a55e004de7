// A poll for rf::check_interrupt that asks to stop once it has been called a
// given number of times; installed for the lifetime of the object.
#pragma once

#include <atomic>

#include "interrupt.hpp"

namespace fitfix {

class CountdownPoll {
public:
    explicit CountdownPoll(int calls_before_stop) : previous_(rf::set_interrupt_poll(poll)) {
        left() = calls_before_stop;
        calls() = 0;
    }
    ~CountdownPoll() { rf::set_interrupt_poll(previous_); }
    CountdownPoll(const CountdownPoll&) = delete;
    CountdownPoll& operator=(const CountdownPoll&) = delete;

    static int calls_made() { return calls().load(); }

private:
    rf::InterruptPoll previous_;

    static std::atomic<int>& left() {
        static std::atomic<int> v{0};
        return v;
    }
    static std::atomic<int>& calls() {
        static std::atomic<int> v{0};
        return v;
    }
    static bool poll() {
        calls().fetch_add(1);
        return left().fetch_sub(1) <= 0;
    }
};

}  // namespace fitfix
