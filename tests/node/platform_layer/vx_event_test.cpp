/*
 * Tests the vx_event layer: auto-reset and manual-reset events, waiting on up to
 * VX_WAIT_MAX_EVENTS events at once, waiting while giving up a lock, and an event tied to a UDP
 * socket becoming readable. EventTest's make records every event it creates so that TearDown
 * closes them even after a failed assertion. The socket test adds its own event to that list and
 * takes it back out once it closes that event early. Worker threads started with vx_thread_create
 * are joined before each test ends.
 */
#include "platform/vx_event.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/str_util.h"
#include "common/vx_errors.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_thread.h"

namespace {

struct Waiter {
    vx_handle event;
    std::atomic<int> *woken;
};

uint32_t wait_once(void *arg) {
    Waiter *w = static_cast<Waiter *>(arg);
    uint32_t fired = 99;
    // The 5 s time-out bounds each thread; only a wait that returns 0 counts as a wake.
    if (vx_event_wait_any(&w->event, 1, 5000, &fired) == 0) {
        w->woken->fetch_add(1);
    }
    return 0;
}

class EventTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (vx_handle &h : events) {
            vx_handle_close(&h);
        }
    }
    vx_handle make(bool manual) {
        vx_handle h = nullptr;
        EXPECT_EQ(manual ? vx_event_create_manual(&h) : vx_event_create(&h), 0);
        events.push_back(h);
        return h;
    }
    std::vector<vx_handle> events;
};

TEST_F(EventTest, AutoResetSetReleasesOneOfTwoWaiters) {
    vx_handle ev = make(false);
    std::atomic<int> woken{0};
    Waiter w = {ev, &woken};
    vx_handle threads[2] = {nullptr, nullptr};
    for (vx_handle &t : threads) {
        ASSERT_EQ(vx_thread_create(&t, wait_once, 0, &w), 0);
    }
    // Timing-based: the waiters are assumed to be blocked after 100 ms.
    vx_sleep(100);  // lets both reach their wait
    ASSERT_EQ(vx_event_set(ev), 0);
    // The second waiter wakes only when its 5 s time-out ends.
    for (int i = 0; i < 200 && woken.load() == 0; i++) {
        vx_sleep(10);
    }
    // After polling up to 2 s for the first wake, waits another 200 ms so that a wrongful second
    // wake would show before the count is checked.
    vx_sleep(200);
    EXPECT_EQ(woken.load(), 1);
    // The second set releases the remaining waiter, bringing woken to 2 without waiting for its
    // time-out.
    ASSERT_EQ(vx_event_set(ev), 0);
    for (vx_handle &t : threads) {
        ASSERT_EQ(vx_thread_join(&t), 0);
        // Joining also clears the handle to nullptr.
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(woken.load(), 2);
}

TEST_F(EventTest, SetBeforeWaitIsKeptUntilTaken) {
    struct Case {
        bool manual;
        bool second_wait_fires;
    } cases[] = {{false, false}, {true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        vx_handle ev = make(c.manual);
        ASSERT_EQ(vx_event_set(ev), 0);
        ASSERT_EQ(vx_event_set(ev), 0);  // a second set adds nothing
        uint32_t fired = 99;
        EXPECT_EQ(vx_event_wait_any(&ev, 1, 0, &fired), 0);
        // fired is the index of the set event within the array passed in, here 0.
        EXPECT_EQ(fired, 0u);
        EXPECT_EQ(vx_event_wait_any(&ev, 1, 0, &fired),
                  c.second_wait_fires ? 0 : VX_WAIT_TIMED_OUT);
        ASSERT_EQ(vx_event_reset(ev), 0);
        EXPECT_EQ(vx_event_wait_any(&ev, 1, 0, &fired), VX_WAIT_TIMED_OUT);
    }
}

TEST_F(EventTest, WaitAnyNamesTheSetEventAndTimesOut) {
    vx_handle set[VX_WAIT_MAX_EVENTS];
    for (vx_handle &h : set) {
        h = make(false);
    }
    uint32_t fired = 99;
    EXPECT_EQ(vx_event_wait_any(set, VX_WAIT_MAX_EVENTS, 30, &fired), VX_WAIT_TIMED_OUT);
    // A time-out leaves fired untouched.
    EXPECT_EQ(fired, 99u);

    // Needs VX_WAIT_MAX_EVENTS of at least 64. Although 63 is set first, the wait reports the
    // lower index 5, and each auto-reset event is consumed by the wait that reports it, so the
    // third wait times out.
    ASSERT_EQ(vx_event_set(set[63]), 0);
    ASSERT_EQ(vx_event_set(set[5]), 0);
    ASSERT_EQ(vx_event_wait_any(set, VX_WAIT_MAX_EVENTS, 1000, &fired), 0);
    EXPECT_EQ(fired, 5u);
    ASSERT_EQ(vx_event_wait_any(set, VX_WAIT_MAX_EVENTS, 1000, &fired), 0);
    EXPECT_EQ(fired, 63u);
    EXPECT_EQ(vx_event_wait_any(set, VX_WAIT_MAX_EVENTS, 0, &fired), VX_WAIT_TIMED_OUT);
}

TEST_F(EventTest, WaitAnyRefusesBadSets) {
    vx_handle ev = make(false);
    vx_handle too_many[VX_WAIT_MAX_EVENTS + 1];
    for (vx_handle &h : too_many) {
        h = ev;
    }
    vx_handle not_event[1] = {nullptr};
    uint32_t fired;
    // A count of zero, a count over the limit and a null handle are each refused with the same
    // code, 1624.
    EXPECT_EQ(vx_event_wait_any(too_many, 0, 0, &fired), 1624);
    EXPECT_EQ(vx_event_wait_any(too_many, VX_WAIT_MAX_EVENTS + 1, 0, &fired), 1624);
    EXPECT_EQ(vx_event_wait_any(not_event, 1, 0, &fired), 1624);
}

struct Handoff {
    vx_lock lock;
    vx_handle event;
    int stage;
};

// Setting stage and the event while holding the lock means the main thread can see stage 1 only
// after its wait has released the lock.
uint32_t set_under_lock(void *arg) {
    Handoff *h = static_cast<Handoff *>(arg);
    vx_lock_enter(&h->lock);
    h->stage = 1;
    vx_event_set(h->event);
    vx_lock_leave(&h->lock);
    return 0;
}

TEST_F(EventTest, WaitUnlockedLetsOthersTakeTheLock) {
    Handoff h = {};
    ASSERT_EQ(vx_lock_init(&h.lock), 0);
    h.event = make(false);
    vx_lock_enter(&h.lock);
    vx_handle t = nullptr;
    ASSERT_EQ(vx_thread_create(&t, set_under_lock, 0, &h), 0);
    // The loop rechecks stage with the lock held again after each wait.
    while (h.stage == 0) {
        ASSERT_EQ(vx_event_wait_unlocked(h.event, &h.lock), 0);
    }
    EXPECT_EQ(h.stage, 1);
    vx_lock_leave(&h.lock);
    ASSERT_EQ(vx_thread_join(&t), 0);
    // Destroyed only after the join, because the thread uses the lock.
    vx_lock_destroy(&h.lock);
}

}  // namespace

namespace {

// A socket's event is set exactly while a datagram waits: reset does not
// clear it, reading does; the socket stays open after the event is closed.
TEST_F(EventTest, SocketEventIsSetWhileADatagramWaits) {
    vx_socket s = VX_INVALID_SOCKET;
    ASSERT_EQ(0, vx_socket_create(VX_SOCK_DGRAM, &s));
    vx_sockaddr a = {VX_AF_INET, 0, 0};
    ASSERT_EQ(0, vx_inet_addr("127.0.0.1", &a.ip));
    ASSERT_EQ(0, vx_socket_bind(&a, s));
    vx_handle ev = nullptr;
    ASSERT_EQ(0, vx_event_create_socket_readable(s, &ev));
    events.push_back(ev);
    vx_handle other = make(true);
    vx_handle both[2] = {other, ev};
    uint32_t fired = 99;
    EXPECT_EQ(VX_WAIT_TIMED_OUT, vx_event_wait_any(both, 2, 20, &fired));

    uint8_t byte = 7;
    uint32_t sent = 0;
    // The socket sends one byte to its own bound address, which makes it readable.
    ASSERT_EQ(0, vx_socket_sendto(&sent, s, &byte, 1, &a));
    ASSERT_EQ(0, vx_event_wait_any(both, 2, 5000, &fired));
    // Index 1 in both is the socket's event, not the manual event.
    EXPECT_EQ(1u, fired);
    vx_event_reset(ev);
    EXPECT_EQ(0, vx_event_spin_any(&ev, 1, 10, &fired)) << "reset leaves the datagram";

    uint8_t in[4];
    vx_sockaddr from;
    uint32_t n = 0;
    ASSERT_EQ(0, vx_socket_recvfrom(in, &from, &n, s, sizeof in));
    // Once the only datagram is read, the event is no longer set.
    EXPECT_EQ(VX_WAIT_TIMED_OUT, vx_event_wait_any(&ev, 1, 20, &fired));
    EXPECT_EQ(VX_ERR_BAD_ARGUMENT, vx_event_create_socket_readable(VX_INVALID_SOCKET, &ev));

    vx_handle_close(&events.back());
    events.pop_back();
    // Closing the event leaves the socket usable.
    EXPECT_EQ(0, vx_socket_sendto(&sent, s, &byte, 1, &a)) << "the socket is still open";
    vx_socket_close(&s);
}

}  // namespace
