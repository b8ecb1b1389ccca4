// The thread message queue as other areas of the library reach it: asynchronous
// socket notifications join the queue's poll, and asynchronous look-ups post
// results that are completed on the owner thread when the message is
// retrieved. Window code itself uses the Win32 calls.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>

#include "kqwin32/windowing.h"

namespace compat::winmsg {

// Called on the queue's owner thread, outside every lock, from inside
// GetMessageW or PeekMessageW (never inside a send wait), with the poll
// revents of the descriptor. It typically calls PostMessageW. The watch is
// level-triggered: a callback that leaves the condition in place must lower
// its events with set_descriptor_events, or it is called on every pass.
using DescriptorReady = std::function<void(int fd, short revents)>;

// Watches fd on the queue of hwnd's owner thread (and wakes that thread so
// its poll is rebuilt). Gives a non-zero watch id, or 0 with 1400 when hwnd is
// not a live local window.
uint64_t watch_descriptor(HWND hwnd, int fd, short events, DescriptorReady on_ready);
// New poll events for a watch (0 keeps the watch but polls nothing); wakes
// the owner. False when the watch is gone.
bool set_descriptor_events(uint64_t watch, short events);
// Ends a watch. From another thread this waits while its callback runs; once
// it returns the callback is never called again. Unknown ids are ignored.
void unwatch_descriptor(uint64_t watch);
// Wakes the owner thread of hwnd (or the thread itself) out of its poll.
void wake_queue(HWND hwnd);
void wake_thread_queue(DWORD thread_id);

// Runs on the owner thread when the message is first retrieved by GetMessageW
// or PeekMessageW, before the caller sees it, and may rewrite it. Returning
// false drops the message. A message for a window destroyed before retrieval
// is dropped without running the hook.
using OnRetrieve = std::function<bool(MSG &msg)>;
// PostMessageW with a retrieval hook; the same errors (1400, 1816).
BOOL post_message_with_hook(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                            OnRetrieve on_retrieve);

}  // namespace compat::winmsg
