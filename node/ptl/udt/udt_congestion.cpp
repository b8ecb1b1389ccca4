/*
 * The arithmetic behind the header's formulas: a congestion window that grows with each
 * acknowledged packet and shrinks on the two kinds of loss, and a smoothed round-trip estimate
 * whose timeout is scaled by a retransmission backoff factor. Both records are plain state held by
 * the connection. These functions only read and write those fields; the connection code decides
 * when to call them.
 */
#include "ptl/udt/udt_congestion.h"

#include "common/vx_errors.h"

int udt_congestion_init(udt_congestion *cc) {
    cc->mss = UDT_MSS;
    cc->cwnd = UDT_CWND_START;
    cc->ssthresh = UDT_SSTHRESH_START;
    cc->min_ssthresh = UDT_SSTHRESH_MIN;
    cc->min_cwnd_timeout = UDT_CWND_MIN_TIMEOUT;
    cc->max_cwnd = UDT_CWND_MAX;
    return VX_OK;
}

int udt_congestion_on_ack(udt_congestion *cc) {
    // Worked numbers: at the start cwnd 4221 is below ssthresh 450240, so it grows by 1407 to
    // 5628. At cwnd 28140 and above ssthresh it grows by 1979649 / 28140 = 70.
    uint32_t grow = cc->cwnd < cc->ssthresh ? cc->mss : cc->mss * cc->mss / cc->cwnd;
    cc->cwnd = cc->cwnd + grow > cc->max_cwnd ? cc->max_cwnd : cc->cwnd + grow;
    return VX_OK;
}

static void lower_ssthresh(udt_congestion *cc) {
    // Worked numbers: cwnd 22512 gives 19698, under the 22512 floor, so ssthresh stays 22512.
    uint32_t seven_eighths = (uint32_t)((uint64_t)cc->cwnd * 7 / 8);
    cc->ssthresh = seven_eighths > cc->min_ssthresh ? seven_eighths : cc->min_ssthresh;
}

int udt_congestion_on_fast_retransmit(udt_congestion *cc) {
    lower_ssthresh(cc);
    cc->cwnd = cc->ssthresh;
    return VX_OK;
}

int udt_congestion_on_timeout(udt_congestion *cc) {
    lower_ssthresh(cc);
    uint32_t three_quarters = (uint32_t)((uint64_t)cc->cwnd * 3 / 4);
    cc->cwnd = three_quarters > cc->min_cwnd_timeout ? three_quarters : cc->min_cwnd_timeout;
    return VX_OK;
}

uint32_t udt_congestion_window(const udt_congestion *cc) {
    // Worked numbers: cwnd 5000 gives 5000 / 1407 = 3 whole segments, that is 4221.
    return cc->cwnd / cc->mss * cc->mss;
}

int udt_rtt_init(udt_rtt *rtt) {
    rtt->retransmit_count = 0;
    rtt->backoff = UDT_BACKOFF_START;
    rtt->srtt = 0;
    rtt->rttvar = UDT_RTO_START;
    rtt->rto = UDT_RTO_START;
    rtt->sampled = 0;
    return VX_OK;
}

int udt_rtt_sample(udt_rtt *rtt, uint32_t r) {
    // Samples are clock differences; anything near 2^31 is nonsense, cap it.
    const uint32_t largest = UDT_RTO_MAX * 8u;
    // The cap of 120000 keeps the value within int32_t.
    int32_t sample = (int32_t)(r == 0 ? 1u : (r > largest ? largest : r));
    int64_t rto = 0;
    if (!rtt->sampled) {
        rtt->sampled = 1;
        rtt->rttvar = sample;
        rto = sample > UDT_RTO_FIRST_MIN ? sample : UDT_RTO_FIRST_MIN;
    } else {
        int32_t d = sample - rtt->srtt;
        int32_t magnitude = d < 0 ? -d : d;
        rtt->srtt += d / 8;
        rtt->rttvar += (magnitude - rtt->rttvar) / 4;
        rto = (int64_t)rtt->srtt + 4 * (int64_t)rtt->rttvar;
    }
    const int64_t most = UDT_RTO_MAX;
    rtt->rto = (int32_t)(rto > most ? most : (rto < 1 ? 1 : rto));
    return VX_OK;
}

int udt_rtt_backoff_step(udt_rtt *rtt) {
    rtt->retransmit_count++;
    if (rtt->retransmit_count >= 4 && rtt->backoff < UDT_BACKOFF_MAX) {
        rtt->backoff++;
    }
    return VX_OK;
}

int udt_rtt_backoff_reset(udt_rtt *rtt) {
    rtt->retransmit_count = 0;
    rtt->backoff = UDT_BACKOFF_START;
    return VX_OK;
}

uint32_t udt_rtt_timeout(const udt_rtt *rtt) {
    // Before any sample this is 2 * 3000 = 6000 ms.
    return rtt->backoff * (uint32_t)rtt->rto;
}
