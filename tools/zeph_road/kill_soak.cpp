// zeph_road's other roads: the soak (cycles of a job's life, the node's
// heap, descriptors and threads flat) and the kill road (deploys ended by
// SIGKILL, each restart checked).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "road.h"

namespace road {

// Cycles of a whole job's life until the time is up; heap, descriptors and
// threads must come back to what they were after the warm-up.
void Road::soak() {
    // One sample is taken per cycle from the host's "stats" answer.
    struct sample {
        uint64_t heap;
        int fds, threads;
    };
    std::vector<sample> series;
    auto end = clock_type::now() + std::chrono::seconds(opt_.soak);
    // Set 10 s in the past so the first cycle does not wait for a monitor gap.
    auto last_monitor = clock_type::now() - std::chrono::seconds(10);
    say("soak: %d s of cycles (a 4 MiB content from seeds or the origin, fetched encrypted, "
        "deleted; monitor, client info, UPnP, switch off and on; a gateway drop every 5th)",
        opt_.soak);
    // At least five cycles run even if the time is already up, so the three warm-up samples exist
    // and at least two cycles are checked against them; 100000 is a hard cap.
    for (int cycle = 0; cycle < 100000 && (cycle < 5 || clock_type::now() < end); cycle++) {
        step_ = "soak cycle " + std::to_string(cycle);
        std::string name = "S" + std::to_string(cycle);
        // Each cycle declares its own content S<n> with number 1000+n and deploys it as job 100+n.
        // The last deploy argument alternates between false on even cycles and true on odd ones.
        declare(name, 4 * kMiB, 1000 + (uint64_t)cycle, false);
        cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
        deploy(name, 100 + cycle, cycle % 2 == 1);
        fetch_checked(name, true);
        delete_content(name);
        // One monitor pipe at a time: the last one is reaped within 2 s.
        auto since = clock_type::now() - last_monitor;
        // For example, if 900 ms have passed since the last monitor, this sleeps the remaining
        // 1600 ms.
        if (since < std::chrono::milliseconds(2500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500) - since);
        }
        cJSON_Delete(monitor("{\"client_info\":1}"));
        last_monitor = clock_type::now();
        cJSON *a = host("clientinfo");
        int rc = (int)jnum(a, "rc");
        cJSON_Delete(a);
        check(rc == 0, "client info returned " + std::to_string(rc));
        // Two mappings are set and then removed; both host commands must return rc 0.
        check(host_rc("upnp set tcp:4000:14000 udp:4001:14001") == 0, "upnp set");
        check(host_rc("upnp unset") == 0, "upnp unset");
        // Switching off must report 0 and switching on must report 1.
        check(control(0) == 0, "control_client 0");
        check(control(1) == 1, "control_client 1");
        // On cycles 4, 9, 14 and so on, the gateway drops the node; the node must send login
        // (message 1) within 30 s and log in again.
        if (cycle % 5 == 4) {
            cJSON *r = net("{\"cmd\":\"gateway_drop\"}");
            bool dropped = jtrue(r, "ok");
            cJSON_Delete(r);
            check(dropped, "gateway_drop refused");
            cJSON_Delete(expect(1, 30000));
            wait_login();
        }
        a = host("stats");
        // The heap comes from the string field "heap_text", parsed as decimal with strtoull, which
        // gives 0 when the text is absent.
        sample x = {strtoull(jstr(a, "heap_text").c_str(), nullptr, 10), (int)jnum(a, "fds"),
                    (int)jnum(a, "threads")};
        cJSON_Delete(a);
        series.push_back(x);
        say("soak cycle %d: heap %llu, descriptors %d, threads %d", cycle,
            (unsigned long long)x.heap, x.fds, x.threads);
    }
    step("soak: the series");
    // The baseline is the median heap of cycles 0 to 2. For example, heaps of 30, 34 and 31 MiB
    // give 31 MiB, so later cycles must stay within 29 to 33 MiB. Descriptors and threads must
    // equal cycle 2's exactly.
    std::vector<uint64_t> warm = {series[0].heap, series[1].heap, series[2].heap};
    std::sort(warm.begin(), warm.end());
    uint64_t median = warm[1];
    int fds = series[2].fds, threads = series[2].threads;
    for (size_t i = 3; i < series.size(); i++) {
        uint64_t h = series[i].heap;
        // The absolute difference is taken in this order so the unsigned subtraction never wraps.
        uint64_t diff = h > median ? h - median : median - h;
        check(diff <= 2 * kMiB, "cycle " + std::to_string(i) + ": heap " + std::to_string(h) +
                                    ", warm-up median " + std::to_string(median));
        check(series[i].fds == fds, "cycle " + std::to_string(i) + ": " +
                                        std::to_string(series[i].fds) + " descriptors, warm-up " +
                                        std::to_string(fds));
        check(series[i].threads == threads, "cycle " + std::to_string(i) + ": " +
                                                std::to_string(series[i].threads) +
                                                " threads, warm-up " + std::to_string(threads));
    }
    say("soak: %zu cycles; heap within 2 MiB of the warm-up median %llu, descriptors %d and "
        "threads %d every cycle",
        series.size(), (unsigned long long)median, fds, threads);
}

// Deploys of A killed by SIGKILL at seeded moments, each restart checked,
// then one deploy left to finish and the files checked offline.
void Road::kill_cycles() {
    uint64_t size = opt_.size_a;
    // D is the deploy time in seconds. For example, 64 MiB = 67108864 B at a limit of 1048576 B/s
    // and clock scale 4 gives 16 s.
    double d_s = (double)size / ((double)opt_.deploy_limit * (double)opt_.clock_scale);
    say("kill -9: %d cycles, seed %llu, a new content K<n> of %s each at a deploy limit of %u B/s "
        "x clock %u: D = %.1f s",
        opt_.kill, (unsigned long long)opt_.seed, mib(size).c_str(), opt_.deploy_limit,
        opt_.clock_scale, d_s);
    // A 64-bit linear congruential generator with the well-known Knuth MMIX constants, so the same
    // seed always gives the same kill moments.
    uint64_t rng = opt_.seed * 6364136223846793005ull + 1442695040888963407ull;
    std::string limit = "speed deploy " + std::to_string(opt_.deploy_limit);
    // opt_.kill + 1 runs: cycles 0 to kill-1 are killed, and the last one runs to completion.
    for (int cycle = 0; cycle <= opt_.kill; cycle++) {
        bool last = cycle == opt_.kill;
        step(last ? "kill -9: the last run" : "kill -9: a cycle");
        cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
        launch_host(1);
        wait_login();
        client_info();
        check_store_stats();
        std::string name = "K" + std::to_string(cycle + 1);
        // After each restart the previous cycle's content K<cycle>, whose deploy was killed, is
        // fetched with the flag false before a new one is declared.
        if (cycle > 0) {
            fetch_checked("K" + std::to_string(cycle), false);
        }
        declare(name, size, 100 + (uint64_t)cycle);
        check(host_rc(limit) == 0, "deploy limit refused");
        auto begin = clock_type::now();
        assign(cycle + 1, name, false);
        // Message 19 is assign_task_resp, and its field 3 must be 0 for the job to be accepted.
        cJSON *resp = expect(19, 10000);
        uint64_t result = fuint(field(fields_of(resp), 3));
        cJSON_Delete(resp);
        check(result == 0, "assign_task_resp result " + std::to_string(result));
        if (last) {
            // Message 17 is deploy_task_result, and its result must be 2 ("finished" in
            // show_gateway). The wait is three times D plus 60 s; for example, D = 16 s gives
            // 108000 ms.
            cJSON *done = expect(17, (int)(d_s * 3000) + 60000);
            result = fuint(field(fields_of(done), 3));
            cJSON_Delete(done);
            check(result == 2, "deploy_task_result " + std::to_string(result));
            double secs = std::chrono::duration<double>(clock_type::now() - begin).count();
            fetch_checked(name, true);
            check(host_rc("stop") == 0 && host_rc("uninit") == 0, "stop, uninit");
            // quit is sent, then the host gets 30 s to exit by itself and must end with exit
            // status 0.
            cJSON_Delete(host("quit", 30000));
            int status = host_.end(30000);
            check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                  "the host ended with status " + std::to_string(status));
            say("kill -9: the last run deployed %s in %.1f s, served it whole, stopped",
                name.c_str(), secs);
            break;
        }
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        // The top 31 bits of the state, taken modulo D in ms plus 1, give a wait from 0 to D ms;
        // for example, D = 16 s gives 0 to 16000 ms.
        int wait_ms = (int)((rng >> 33) % (uint64_t)(d_s * 1000 + 1));
        usleep((useconds_t)wait_ms * 1000);
        // The host is killed and reaped here; the next cycle's launch_host starts it again on the
        // same folders.
        host_.kill_now();
        say("kill -9 #%d after %d ms into the deploy of %s", cycle + 1, wait_ms, name.c_str());
    }
}

}  // namespace road
