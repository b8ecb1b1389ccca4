// Congestion window and retransmission timer of one reliable UDP connection.
// Pure arithmetic on two small records; the connection code applies them.
#pragma once
#include <cstdint>

enum {
    UDT_MSS = 1407,
    UDT_CWND_START = 4221,  // 3 packets
    UDT_SSTHRESH_START = 450240,
    UDT_SSTHRESH_MIN = 22512,  // 16 packets
    UDT_CWND_MIN_TIMEOUT = 4221,
    UDT_CWND_MAX = 450240,  // 320 packets
    UDT_BACKOFF_START = 2,
    UDT_BACKOFF_MAX = 1024,
    UDT_RTO_START = 3000,
    UDT_RTO_MAX = 15000,
    UDT_RTO_FIRST_MIN = 30,
    UDT_RETRANSMIT_MIN_AGE = 201,  // ms a packet waits at least before a timeout resend
};

typedef struct udt_congestion {
    uint32_t mss;
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t min_ssthresh;
    uint32_t min_cwnd_timeout;
    uint32_t max_cwnd;
} udt_congestion;

typedef struct udt_rtt {
    uint32_t retransmit_count;
    uint32_t backoff;
    int32_t srtt;
    int32_t rttvar;
    int32_t rto;
    uint32_t sampled;
} udt_rtt;

int udt_congestion_init(udt_congestion *cc);
// One acknowledged packet: + mss below ssthresh, + mss * mss / cwnd from it on.
int udt_congestion_on_ack(udt_congestion *cc);
// A loss seen by the third pass-over: cwnd = ssthresh = max(7/8 cwnd, minimum).
int udt_congestion_on_fast_retransmit(udt_congestion *cc);
// A loss seen by the timer: ssthresh as above, cwnd = max(4221, 3/4 cwnd).
int udt_congestion_on_timeout(udt_congestion *cc);
// cwnd rounded down to whole segments.
uint32_t udt_congestion_window(const udt_congestion *cc);

int udt_rtt_init(udt_rtt *rtt);
// A sample of r ms (0 counts as 1). The first sets rttvar = r and
// rto = max(r, 30); later ones move srtt by d / 8 and rttvar by (|d| - rttvar) / 4
// with d = r - srtt signed and divisions truncating; rto = srtt + 4 rttvar.
// rto never exceeds 15000, the first sample included.
int udt_rtt_sample(udt_rtt *rtt, uint32_t r);
// One more retransmission; from the fourth on the backoff factor grows by 1.
int udt_rtt_backoff_step(udt_rtt *rtt);
// Acknowledgement progress: backoff 2, no retransmissions counted.
int udt_rtt_backoff_reset(udt_rtt *rtt);
// How long an in-flight packet waits before the timer resends it.
uint32_t udt_rtt_timeout(const udt_rtt *rtt);
