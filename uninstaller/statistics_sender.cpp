/*
 * Sends the scripts' statistics URLs from one background thread. Enqueue escapes a URL and appends
 * it under the critical section, creates the thread on first use and sets the work event. Each
 * time the thread wakes it drains the whole queue, releasing the lock around each request, so
 * several enqueues that set the auto-reset event only once are still all sent. Stop marks the
 * state stopped, sets the stop event and waits for the thread. The queue, the stopped flag and the
 * thread handle are shared and touched only under the lock.
 */
#include "statistics_sender.h"

#include <cstring>

std::string EscapeStatisticsUrl(std::string_view url) {
    static const char kHex[] = "0123456789ABCDEF";
    static const char kKept[] = "~!@#$&*()_+=-';/.,?:";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The c != 0 test is needed because strchr finds the terminator for a zero byte; without
        // it a NUL would be kept instead of becoming "%00".
        if (alnum || (c != 0 && std::strchr(kKept, c) != nullptr)) {
            out.push_back(static_cast<char>(c));
        } else {
            // "%" is not kept either: a URL the script had already encoded
            // is encoded once more, as the servers have always received it.
            out.push_back('%');
            // Example: space 0x20 gives "%20"; the UTF-8 bytes 0xC3 0xA9 give "%C3%A9".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

struct StatisticsSender::State {
    CRITICAL_SECTION lock;
    std::vector<std::string> queue;
    HANDLE work = nullptr;  // auto-reset, set after each enqueue
    HANDLE stop = nullptr;  // auto-reset
    HANDLE thread = nullptr;
    bool stopped = false;
    // The thread was terminated: it may still reach this state, so nothing
    // here is ever freed.
    bool abandoned = false;
};

StatisticsSender::StatisticsSender() : m_state(new State) {
    InitializeCriticalSection(&m_state->lock);
    m_state->work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_state->stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

StatisticsSender::~StatisticsSender() {
    Stop();
    if (m_state->abandoned) {
        return;
    }
    DeleteCriticalSection(&m_state->lock);
    delete m_state;
}

StatisticsSender &StatisticsSender::GetInstance() {
    static StatisticsSender *sender = new StatisticsSender;
    return *sender;
}

int StatisticsSender::Enqueue(std::string_view url) {
    // Escaping happens before the lock is taken, keeping the time under it short.
    std::string escaped = EscapeStatisticsUrl(url);
    State *s = m_state;
    EnterCriticalSection(&s->lock);
    if (s->stopped) {
        LeaveCriticalSection(&s->lock);
        return 0;
    }
    s->queue.push_back(std::move(escaped));
    if (s->thread == nullptr) {
        // Created under the lock so two callers cannot start two threads; if creation fails the
        // URL stays queued and the next call tries again.
        s->thread = CreateThread(nullptr, 0, &StatisticsSender::ThreadProc, s, 0, nullptr);
    }
    SetEvent(s->work);
    LeaveCriticalSection(&s->lock);
    return 0;
}

void StatisticsSender::Stop() {
    State *s = m_state;
    EnterCriticalSection(&s->lock);
    if (s->stopped) {
        LeaveCriticalSection(&s->lock);
        return;
    }
    s->stopped = true;
    // The handle is taken and cleared under the lock, but the wait happens outside it, because the
    // thread needs the same lock to drain the queue.
    HANDLE thread = s->thread;
    s->thread = nullptr;
    LeaveCriticalSection(&s->lock);

    if (thread != nullptr) {
        SetEvent(s->stop);
        if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
            TerminateThread(thread, 0);
            s->abandoned = true;
        }
        CloseHandle(thread);
    }
    if (s->abandoned) {
        return;
    }
    // Reached only once the thread has ended, so it can no longer wait on these events.
    CloseHandle(s->work);
    CloseHandle(s->stop);
    s->work = s->stop = nullptr;
    EnterCriticalSection(&s->lock);
    s->queue.clear();
    LeaveCriticalSection(&s->lock);
}

DWORD WINAPI StatisticsSender::ThreadProc(LPVOID parameter) {
    State *s = static_cast<State *>(parameter);
    const HANDLE events[2] = {s->work, s->stop};
    for (;;) {
        // A stop wake still drains the queue before returning; any result other than the work
        // event, including a failed wait, ends the thread.
        DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        EnterCriticalSection(&s->lock);
        while (!s->queue.empty()) {
            // The front is moved out before the lock is left, so Enqueue may append meanwhile
            // without touching this URL.
            std::string url = std::move(s->queue.front());
            s->queue.erase(s->queue.begin());
            LeaveCriticalSection(&s->lock);
            // A fresh session per URL, made and closed outside the lock, so a slow request never
            // blocks Enqueue.
            HINTERNET session =
                InternetOpenA("HTTP Downloader", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
            if (session != nullptr) {
                InternetOpenUrlA(session, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
                // Closing the session drops the request with it.
                InternetCloseHandle(session);
            }
            EnterCriticalSection(&s->lock);
        }
        LeaveCriticalSection(&s->lock);
        if (woke != WAIT_OBJECT_0) {
            return 0;
        }
    }
}
