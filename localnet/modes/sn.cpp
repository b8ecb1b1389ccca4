// localnet sn [--nat A] [--sn A] [--ping A] [--netcheck A] [--netcheck2 A]
//             [--netcheck3 A] [--port P] [--relay-from A]
// The super-node family on UDP. Prints one JSON line with the ports once all
// listen, then one JSON line per datagram a server saw. Knobs arrive as
// lines on stdin ("knob value"; see SnKnobs); "quit" or end of input stops.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "localnet/lib/sn_servers.h"
#include "localnet/modes/mode.h"

namespace {

using namespace localnet::sn;

// Held around each print and flush, so lines written by different callers of line never mix.
std::mutex g_out;

void line(const std::string &s) {
    std::lock_guard<std::mutex> lock(g_out);
    printf("%s\n", s.c_str());
    fflush(stdout);
}

// Starts from the current knobs, so only the named knob changes. A value that is missing or not a
// number leaves v at 0, so boolean knobs read it as false: "sn_silent 1" sets it, "sn_silent"
// alone clears it. An unknown name is reported and changes nothing.
void apply_knob(SnServers &s, const std::string &text) {
    std::istringstream in(text);
    std::string knob;
    in >> knob;
    SnKnobs k = s.knobs();
    long v = 0;
    in >> v;
    bool b = v != 0;
    if (knob == "nat_silent") {
        k.nat_silent = b;
    } else if (knob == "nat_drop_first") {
        k.nat_drop_first = (uint32_t)v;
    } else if (knob == "lookup_not_found") {
        k.lookup_not_found = b;
    } else if (knob == "lookup_version") {
        k.lookup_version = (uint32_t)v;
    } else if (knob == "lookup_cut") {
        k.lookup_cut = b;
    } else if (knob == "sn_silent") {
        k.sn_silent = b;
    } else if (knob == "punch_flag_clear") {
        k.punch_flag_clear = b;
    } else if (knob == "punch_ports") {
        // Replaces the list with at most three ports, each cut to 16 bits. "punch_ports 4000 4001
        // 4002 4003" keeps 4000, 4001 and 4002; the fourth is read but dropped once the size
        // reaches 3.
        k.punch_ports.clear();
        k.punch_ports.push_back((uint16_t)v);
        long more = 0;
        while (in >> more && k.punch_ports.size() < 3) {
            k.punch_ports.push_back((uint16_t)more);
        }
    } else if (knob == "relay_twice") {
        k.relay_twice = b;
    } else if (knob == "netcheck_silent") {
        k.netcheck_silent = b;
    } else if (knob == "netcheck_bad_check") {
        k.netcheck_bad_check = b;
    } else if (knob == "netcheck_bad_status") {
        k.netcheck_bad_status = b;
    } else if (knob == "netcheck_no_second") {
        k.netcheck_no_second = b;
    } else if (knob == "netcheck_external") {
        // Read again from a fresh stream, because the numeric read above has already consumed part
        // of the value or failed on it.
        std::istringstream again(text);
        again >> knob >> k.netcheck_external;
    } else if (knob == "netcheck_third_silent") {
        k.netcheck_third_silent = b;
    } else {
        line("{\"event\":\"error\",\"err\":\"unknown knob\"}");
        return;
    }
    s.set_knobs(k);
    line("{\"event\":\"knob\",\"name\":\"" + knob + "\"}");
}

// Arguments are read as flag and value pairs. Unknown flags and a trailing flag without a value
// are ignored. A non-numeric port becomes 0.
int run(int argc, char **argv) {
    SnAddresses a;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        std::string v = argv[i + 1];
        if (k == "--nat") {
            a.nat = v;
        } else if (k == "--sn") {
            a.sn = v;
        } else if (k == "--ping") {
            a.ping = v;
        } else if (k == "--netcheck") {
            a.netcheck = v;
        } else if (k == "--netcheck2") {
            a.netcheck2 = v;
        } else if (k == "--netcheck3") {
            a.netcheck3 = v;
        } else if (k == "--port") {
            a.port = (uint16_t)std::atoi(v.c_str());
        } else if (k == "--relay-from") {
            a.relay_from = v;
        }
    }
    SnServers s(a);
    // Set before start, so every datagram seen once the servers run is reported.
    s.on_observation([](const Observation &o) { line(o.json()); });
    std::string error;
    if (!s.start(&error)) {
        fprintf(stderr, "sn: %s\n", error.c_str());
        return 1;
    }
    // Printed only after start succeeded, so the reported ports are the ones in use.
    line("{\"event\":\"ready\",\"nat_port\":" + std::to_string(s.nat_port()) + ",\"sn_port\":" +
         std::to_string(s.sn_port()) + ",\"ping_port\":" + std::to_string(s.ping_port()) +
         ",\"netcheck_port\":" + std::to_string(s.netcheck_port()) + "}");
    std::string text;
    while (!localnet::g_stop) {
        // Waits on stdin for at most 500 ms, so g_stop is checked about twice a second even when
        // no input arrives; getline runs only once stdin is readable.
        pollfd p = {0, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) {
            continue;
        }
        // End of input ends the loop just as "quit" does; empty lines are skipped.
        if (!std::getline(std::cin, text) || text == "quit") {
            break;
        }
        if (!text.empty()) {
            apply_knob(s, text);
        }
    }
    s.stop();
    return 0;
}

}  // namespace

LOCALNET_MODE(sn, "sn",
              "[--nat A] [--sn A] [--ping A] [--netcheck A] [--netcheck2 A] [--netcheck3 A] "
              "[--port P] [--relay-from A]  super-node servers",
              run);
