// localnet all's shared names: the gateway's fixed answers, the limits of
// the control channel, and the output lines (events.cpp) every part writes.
#pragma once

#include <cJSON.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "localnet/lib/mgr_json.h"
#include "localnet/lib/mgr_wire.h"

namespace localnet::all {

namespace mgr = localnet::mgr;
using mgr::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The login answer the gateway gives every node.
constexpr uint64_t kLoginKey = 0x1122334455667788ull;
inline const Bytes kStorageKey = {'S', 'T', 'O', 'R', 'A', 'G', 'E', '-',
                                  'K', 'E', 'Y', '-', '0', '0', '0', '1'};
inline const Bytes kZephId = {0x59, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

constexpr uint16_t kFixedLogPort = 80;
constexpr int kDefaultTimeoutMs = 10000;
constexpr int kMaxTimeoutMs = 600000;
constexpr size_t kInboxLimit = 10000;  // oldest unexpected messages go first
constexpr uint64_t kMaxContentSize = 8ull << 30;
constexpr uint64_t kMaxTimes = 100;
constexpr uint64_t kDefaultP2pId = 7001;
constexpr size_t kMaxLine = 1 << 20;
constexpr auto kSlice = milliseconds(100);

// ---- output (events.cpp) ------------------------------------------------

// Writes one object as a line and deletes it.
void emit(cJSON *o);
cJSON *event(const char *name);
void add_text(cJSON *o, const char *name, const std::string &bytes);
std::string hex_of(const Bytes &b);
void note(const std::string &text);
void service_line(const char *name, uint16_t port, const char *extra_key = nullptr,
                  const std::string &extra = "");

}  // namespace localnet::all
