// zeph_road: one deployment job's road end to end. Starts `localnet all` and
// a node host, points the node at localnet's services, and walks the road:
// login, a job from seed peers, a job from the HTTP origin, the first content
// fetched back encrypted until the upload report goes, the switch off and on,
// stop and shutdown; then checks the files the node left. Prints one line a
// step; a failure names its step and exits 1.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "road.h"
#include "tests/support/loopback.h"

namespace road {
namespace {

// Returns 2 so main can use it directly as the exit code.
int usage() {
    fprintf(stderr,
            "usage: zeph_road --localnet PATH --host PATH [--lib LIBRARY] --work DIR\n"
            "                 [--runner WORD]...\n"
            "                 [--size-a MIB] [--size-b MIB] [--fetches N] [--user ID]\n"
            "                 [--show] [--lo-up] [--restart] [--drop]\n"
            "                 [--kill N [--seed S] [--clock-scale K] [--deploy-limit B]]\n"
            "                 [--soak SECONDS]\n"
            "  --lib: the host loads this library (zeph_host); without it the host is the\n"
            "         linked twin (zeph_host_static)\n"
            "  --runner: the host is started under this command, one word per option\n"
            "         (the Windows host: --runner scripts/wine-run.sh --runner PREFIX)\n"
            "  --show: also print the gateway traffic as it happens\n"
            "  --lo-up: bring the loopback interface up first (a fresh network namespace)\n"
            "  --restart: after uninit, init again on the same folder and fetch A whole\n"
            "  --drop: the gateway drops the node's connection in the middle of deploying A\n"
            "  --kill N: instead of the road, N deploys of A killed by SIGKILL at seeded\n"
            "         moments (a deploy limit of B bytes/s, the linked host's clock K times\n"
            "         faster), each restart checked, then one deploy to the end\n"
            "  --soak S: instead of the road's middle, cycles of a job's life for S seconds\n"
            "         (at least 5); heap, descriptors and threads must stay flat\n");
    return 2;
}

}  // namespace

int Road::run() {
    // g_t0 is the zero for every timestamp that say prints.
    g_t0 = clock_type::now();
    // Any failed check or fail throws Failed, which is caught below; step_ still names the step
    // that was running.
    try {
        if (opt_.lo_up) {
            step("loopback");
            check(netns::loopback_up(), "cannot bring lo up");
        }
        // localnet starts first and the settings are written next, before any of the three roads
        // runs.
        start_localnet();
        write_settings();
        // --kill takes precedence over --soak, and either one replaces the normal road.
        if (opt_.kill > 0) {
            kill_cycles();
        } else if (opt_.soak > 0) {
            login();
            soak();
            shutdown();
        } else {
            login();
            deploy("A", 1, false);
            deploy("B", 2, true);
            store_queries();
            fetch_and_report();
            upload_limit();
            monitor_queries();
            delete_a();
            switch_off_and_on();
            shutdown();
        }
        step("localnet quit");
        // The quit answer is discarded; then localnet must exit with status 0 within 10 s.
        cJSON *q = net("{\"cmd\":\"quit\"}");
        cJSON_Delete(q);
        int status = net_.end(10000);
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "localnet ended with status " + std::to_string(status));
        say("localnet (pid ended) exited 0");
        // The files are checked only after both children have ended, so they are read while
        // nothing is writing them.
        check_files();
    } catch (const Failed &f) {
        printf("road: step \"%s\" failed: %s\n", step_.c_str(), f.why.c_str());
        fflush(stdout);
        // Both children are ended with a 5 s grace. Each end falls back to SIGTERM and then
        // SIGKILL, so no child stays running.
        host_.end(5000);
        net_.end(5000);
        return 1;
    }
    printf("road: every step passed in %.1f s\n",
           std::chrono::duration<double>(clock_type::now() - g_t0).count());
    return 0;
}

}  // namespace road

int main(int argc, char **argv) {
    road::Options o;
    // A flag that takes a value only matches when another argument follows it (has). A bare
    // trailing flag or an unknown word prints the usage and exits with 2.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--show") {
            o.show = true;
        } else if (a == "--drop") {
            o.drop = true;
        } else if (a == "--restart") {
            o.restart = true;
        } else if (a == "--lo-up") {
            o.lo_up = true;
        } else if (has && a == "--localnet") {
            o.localnet = argv[++i];
        } else if (has && a == "--host") {
            o.host = argv[++i];
        } else if (has && a == "--runner") {
            o.runner.push_back(argv[++i]);
        } else if (has && a == "--lib") {
            o.lib = argv[++i];
        } else if (has && a == "--work") {
            o.work = argv[++i];
        } else if (has && a == "--size-a") {
            // The sizes are given in MiB. strtoull gives 0 for bad text, and the range check below
            // rejects 0.
            o.size_a = strtoull(argv[++i], nullptr, 10) * road::kMiB;
        } else if (has && a == "--size-b") {
            o.size_b = strtoull(argv[++i], nullptr, 10) * road::kMiB;
        } else if (has && a == "--fetches") {
            o.fetches = atoi(argv[++i]);
        } else if (has && a == "--soak") {
            o.soak = atoi(argv[++i]);
        } else if (has && a == "--kill") {
            o.kill = atoi(argv[++i]);
        } else if (has && a == "--seed") {
            o.seed = strtoull(argv[++i], nullptr, 10);
        } else if (has && a == "--clock-scale") {
            o.clock_scale = (uint32_t)strtoul(argv[++i], nullptr, 10);
        } else if (has && a == "--deploy-limit") {
            o.deploy_limit = (uint32_t)strtoul(argv[++i], nullptr, 10);
        } else if (has && a == "--user") {
            o.user = strtoull(argv[++i], nullptr, 10);
        } else {
            return road::usage();
        }
    }
    // Allowed ranges: fetches 1 to 100, kill 0 to 1000, soak 0 to 86400 s, clock scale 1 to 1000.
    // A scale other than 1 is allowed only without --lib, since only zeph_host_static takes
    // --clock-scale.
    if (o.localnet.empty() || o.host.empty() || o.work.empty() || o.size_a == 0 || o.size_b == 0 ||
        o.fetches < 1 || o.fetches > 100 || o.user == 0 || o.kill < 0 || o.kill > 1000 ||
        o.soak < 0 || o.soak > 86400 || o.clock_scale == 0 || o.clock_scale > 1000 ||
        o.deploy_limit == 0 || (o.clock_scale != 1 && !o.lib.empty())) {
        return road::usage();
    }
    // With SIGPIPE ignored, writing to a child that has exited makes Child::send return false
    // instead of ending the road.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // g_show is read by on_net_line to decide whether gateway traffic is printed.
    road::g_show = o.show;
    road::Road r(o);
    return r.run();
}
