// Scrambling of monitor texts: every byte XORed with 0xDA and with the RC4
// keystream keyed by the monitor key text, restarted for every text, so
// encoding and decoding are the same operation.
#pragma once

#include <cstdint>

// The key of [zeph_monitor] rc4_key, "5093718264150937" by default.
const char *p2p_monitor_key(void);
int p2p_monitor_text_encode(uint8_t *text, uint32_t len);
int p2p_monitor_text_decode(uint8_t *text, uint32_t len);
