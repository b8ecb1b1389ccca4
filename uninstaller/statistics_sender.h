#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kqwin32/windows.h"

// Escapes a UTF-8 URL byte by byte: letters, digits and "~!@#$&*()_+=-';/.,?:"
// stay, every other byte becomes "%XX" (upper-case hex).
std::string EscapeStatisticsUrl(std::string_view url);

// Requests the scripts' statistics URLs with a GET each, one at a time, on
// its own thread; nothing is read from the answers and nothing is retried.
class StatisticsSender {
  public:
    StatisticsSender();
    // Stops the thread first; a sender whose thread had to be terminated
    // keeps its state (the parked thread may still reach it).
    ~StatisticsSender();
    StatisticsSender(const StatisticsSender &) = delete;
    StatisticsSender &operator=(const StatisticsSender &) = delete;

    // The process-wide sender, never destroyed before the process ends.
    static StatisticsSender &GetInstance();

    // Escapes and queues the URL and wakes the thread, made on the first
    // call. URLs given after Stop are dropped. Returns 0.
    int Enqueue(std::string_view url);
    // Ends the thread: what is queued is tried first, for at most 10 s
    // (scaled), then the thread is terminated. Safe without a thread and
    // when called twice.
    void Stop();

  private:
    struct State;
    static DWORD WINAPI ThreadProc(LPVOID parameter);

    State *m_state;
};
