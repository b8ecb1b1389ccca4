// zeph_road's steps: localnet and the host started and pointed at each
// other, the login, the deploys, the store's and the monitor's answers, the
// fetches and the upload report, the limits, the switch, the restart and the
// shutdown, and the files the node left.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "road.h"
#include "tests/support/loopback.h"
#include "tests/support/store_check.h"
#include "tools/zeph_host/zeph_lib.h"

namespace road {
namespace {

// The first file named name below dir (bounded walk).
std::string find_file(const std::string &dir, const std::string &name, int depth = 0) {
    // Gives up below six levels of directories, so a deep or looping tree ends in "" rather than
    // an endless descent; the top call starts at depth 0.
    DIR *d = depth < 6 ? opendir(dir.c_str()) : nullptr;
    if (d == nullptr) {
        return "";
    }
    std::string found;
    // Reads at most 10000 entries of each directory and stops at the first hit. "First" is
    // readdir's order, which is not sorted, so two files of the same name may be found in either
    // order.
    for (int i = 0; i < 10000 && found.empty(); i++) {
        dirent *e = readdir(d);
        if (e == nullptr) {
            break;
        }
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        std::string path = dir + "/" + n;
        struct stat st = {};
        // stat follows symbolic links. An entry that cannot be stat'ed, for example one removed
        // while the walk runs, is skipped, not treated as an error.
        if (stat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A subdirectory's result replaces found. An empty result keeps the loop going over
            // the remaining entries of this directory.
            found = find_file(path, name, depth + 1);
        } else if (n == name) {
            found = path;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

// Starts localnet with all its services on fixed ports. It then reads its JSON lines until one
// says ready, recording each service's port on the way, and declares the two test contents.
void Road::start_localnet() {
    step("localnet");
    check(net_.start({opt_.localnet, "all", "--fixed-ports"}), "cannot start " + opt_.localnet);
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    std::string line;
    bool ready = false;
    // Bounded twice: at most 1000 lines, and no line read after the 20 s deadline. A line that is
    // not JSON is skipped and does not end the wait.
    for (int i = 0; i < 1000 && !ready && net_.next_line(&line, deadline); i++) {
        cJSON *doc = cJSON_Parse(line.c_str());
        if (doc == nullptr) {
            continue;
        }
        if (!jstr(doc, "service").empty()) {
            // A service line without a port records 0, which the per-service check below then
            // rejects by name.
            ports_[jstr(doc, "service")] = (uint16_t)jnum(doc, "port", 0);
            if (jstr(doc, "service") == "gateway") {
                // Upper-cased so that it compares equal with the node id read from the host, which
                // is upper-cased too.
                zeph_id_ = upper(jstr(doc, "zeph_id"));
            }
        }
        ready = jstr(doc, "event") == "ready";
        on_net_line(doc);
    }
    check(ready, "localnet all did not report ready within 20 s");
    // ports_[s] inserts 0 for a service never announced, so a missing service and one announced
    // without a port fail the same way.
    for (const char *s : {"naming", "gateway", "log", "nat", "super_node", "ping", "netcheck",
                          "hub", "seed1", "seed2", "origin", "keys"}) {
        check(ports_[s] != 0, std::string("localnet has no ") + s + " service");
    }
    // Only whether the log server got port 80 is kept; shutdown uses it to say whether the node's
    // log posts can arrive at all.
    log_on_80_ = ports_["log"] == 80;
    say("localnet (pid %d): gateway 127.0.0.1:%u, hub :%u, seeds :%u :%u, origin :%u, key "
        "server :%u, log server :%u",
        (int)net_.pid, ports_["gateway"], ports_["hub"], ports_["seed1"], ports_["seed2"],
        ports_["origin"], ports_["keys"], ports_["log"]);
    if (ports_["keys"] != 12345) {
        say("note: the key server is not on 127.0.0.1:12345, where the node looks for it");
    }
    // A and B take their sizes from the options (64 MiB and 16 MiB by default) and fixed seeds 7
    // and 8. Later steps look both up in contents_ by name for size, gcid and url.
    declare("A", opt_.size_a, 7);
    declare("B", opt_.size_b, 8);
}

void Road::declare(const std::string &name, uint64_t size, uint64_t seed, bool show) {
    // Asks localnet to create a content of the given size and seed. The whole answer object is
    // kept in contents_ and freed by the destructor.
    cJSON *r =
        net("{\"cmd\":\"content\",\"name\":\"" + name + "\",\"size\":" + std::to_string(size) +
            ",\"seed\":" + std::to_string(seed) + "}");
    check(jtrue(r, "ok"), "content " + name + ": " + jstr(r, "error"));
    contents_[name] = r;
    if (show) {
        say("content %s: %s, gcid %s", name.c_str(), mib(size).c_str(),
            short_id(jstr(r, "gcid")).c_str());
    }
}

// Lays out cfg/zeph_210/Profiles and data under the work folder. It writes a zeph.cfg that points
// the node's naming, hub, NAT, ping and netcheck servers at localnet's ports.
void Road::write_settings() {
    step("settings");
    cfg_ = opt_.work + "/cfg";
    data_ = opt_.work + "/data";
    std::string profiles = cfg_ + "/zeph_210/Profiles";
    // The paths are single-quoted for the shell, so spaces in the work folder survive; a quote
    // inside the path would not.
    std::string mk = "mkdir -p '" + profiles + "' '" + data_ + "'";
    check(system(mk.c_str()) == 0, "cannot make " + profiles);
    // The node's listener moves on by itself should another take its port first.
    uint16_t tcp = netns::free_port(SOCK_STREAM), udp = netns::free_port(SOCK_DGRAM);
    std::ofstream out(profiles + "/zeph.cfg");
    out << "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" << ports_["naming"]
        << "\n[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" << ports_["hub"]
        << "\n[ptl]\nnat_server_addr=127.0.0.1\nnat_server_port=" << ports_["nat"]
        << "\nping_server_addr=127.0.0.1\nping_server_port=" << ports_["ping"]
        << "\nnetcheck_server_addr=127.0.0.1\nnetcheck_server_port=" << ports_["netcheck"]
        << "\ntcp_port=" << tcp << "\nudp_port=" << udp << "\n";
    out.close();
    // Tested after close so that a failed flush of the buffered text is also caught.
    check(out.good(), "cannot write zeph.cfg");
    // Only a first value: client_info replaces it with the port the node reports after its login,
    // when that is nonzero.
    node_port_ = tcp;
}

// A host process on the data folder, initialised (quota in GiB, 0: none)
// and started as the client does.
void Road::launch_host(uint64_t gib) {
    // The runner words come first, so the host itself runs as an argument of the runner when one
    // is given.
    std::vector<std::string> args = opt_.runner;
    args.push_back(opt_.host);
    if (!opt_.lib.empty()) {
        args.push_back(opt_.lib);
    }
    args.push_back(cfg_);
    args.push_back(data_);
    // With a library the host gets --commands; the clock scale is passed only when there is no
    // library, since it sits in the else branch.
    if (!opt_.lib.empty()) {
        args.push_back("--commands");
    } else if (opt_.clock_scale != 1) {
        args.push_back("--clock-scale");
        args.push_back(std::to_string(opt_.clock_scale));
    }
    check(host_.start(args), "cannot start " + opt_.host);
    // Each host command returns a JSON answer. init carries the quota in GiB (0 here means no
    // quota) and the user number.
    cJSON *a = host("init " + std::to_string(gib) + " " + std::to_string(opt_.user));
    int rc = (int)jnum(a, "rc");
    cJSON_Delete(a);
    check(rc == 0, "init returned " + std::to_string(rc));
    a = host("start");
    rc = (int)jnum(a, "rc");
    // A missing speed field reads as -1, so start counts only if both speed answers are present
    // and 0.
    bool speeds = jnum(a, "upload_speed_rc") == 0 && jnum(a, "deploy_speed_rc") == 0;
    cJSON_Delete(a);
    check(rc == 0, "start returned " + std::to_string(rc));
    check(speeds, "speed 0 after start refused");
}

// The node's listener and quota as it reports them after its login; the
// quota.
uint64_t Road::client_info() {
    // Reads the report_client_info gateway message (29). Field 2 is a record whose field 3 is the
    // listener port and field 15 the quota; a missing field reads as 0.
    cJSON *info = expect(29, 20000);
    const cJSON *rec = frecord(field(fields_of(info), 2));
    uint64_t port = fuint(field(rec, 3), 0);
    uint64_t quota = fuint(field(rec, 15), 0);
    cJSON_Delete(info);
    if (port != 0) {
        node_port_ = (uint16_t)port;
    }
    return quota;
}

// Starts the host without a quota, waits for it to log in, then checks the login against what the
// gateway announced.
void Road::login() {
    step("login");
    launch_host(0);
    say("node host (pid %d): init with no quota, start, speeds 0", (int)host_.pid);
    std::string id = wait_login();
    check(id == zeph_id_, "node id " + id + ", the gateway gave " + zeph_id_);
    // Only 1 s, since wait_login has already seen the node logged in, so the login message should
    // be there.
    cJSON *login = expect(1, 1000);
    std::string user = jstr(field(fields_of(login), 2), "str");
    uint64_t product = fuint(field(fields_of(login), 4));
    cJSON_Delete(login);
    check(user == std::to_string(opt_.user), "login carried user " + user);
    // 210 is the product the settings folder is named after (zeph_210).
    check(product == 210, "login carried product " + std::to_string(product));
    uint64_t quota = client_info();
    cJSON *a = host("space");
    uint64_t space = strtoull(jstr(a, "quota_text").c_str(), nullptr, 10);
    cJSON_Delete(a);
    struct statvfs fs = {};
    check(statvfs(data_.c_str(), &fs) == 0, "statvfs " + data_);
    // The whole file system's size, not its free space, is the upper bound checked for the quota.
    uint64_t disk = (uint64_t)fs.f_blocks * fs.f_frsize;
    // With no quota the node sizes its store in whole 512 MiB files. Example: a quota of
    // 10737418240 is 20 × 536870912 and passes if the disk holds at least that.
    check(space > 0 && space % (512 * kMiB) == 0 && space <= disk,
          "quota " + std::to_string(space) + " is not the disk in whole 512 MiB files");
    // The quota reported to the gateway and the one the host command gives must agree; quota_
    // keeps it for the monitor's check.
    check(quota == space, "report_client_info quota " + std::to_string(quota) + ", space query " +
                              std::to_string(space));
    quota_ = space;
    a = host("clientinfo");
    int rc = (int)jnum(a, "rc");
    // clientinfo must answer rc 0 and carry a JSON object under doc, which check_store_stats later
    // reads.
    bool doc = cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(a, "doc"));
    cJSON_Delete(a);
    check(rc == 0 && doc, "client info returned " + std::to_string(rc));
    say("node: upload port %u, quota %s (no quota: free disk in 512 MiB files), client info a "
        "document",
        node_port_, mib(space).c_str());
}

// Polls the node's state until it is logged in; its node id.
std::string Road::wait_login() {
    // last starts at -1, so the first state polled is always printed, and a later change to 2
    // prints as a transition.
    int last = -1;
    std::string id;
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    // At most 400 polls of 50 ms each, which matches the 20 s deadline, and the loop ends as soon
    // as state 2 is seen.
    for (int i = 0; i < 400 && last != 2 && clock_type::now() < deadline; i++) {
        cJSON *a = host("state");
        int s = (int)jnum(a, "state");
        id = upper(jstr(a, "zeph_id"));
        cJSON_Delete(a);
        if (s != last) {
            if (s == 2 && last >= 0) {
                say("node: state %d (%s) -> 2 (logged in), node id %s", last, zeph_state_name(last),
                    short_id(id).c_str());
            } else {
                say("node: state %d (%s)%s%s", s, zeph_state_name(s), s == 2 ? ", node id " : "",
                    s == 2 ? short_id(id).c_str() : "");
            }
            last = s;
        }
        if (s != 2) {
            usleep(50000);
        }
    }
    // Only the last state seen is checked, so a node that was logged in and dropped out again
    // fails too.
    check(last == 2, "the node did not log in within 20 s (state " + std::to_string(last) + ")");
    return id;
}

// assign_task (seeds) or assign_url_task (the origin) of a declared content.
void Road::assign(int job, const std::string &name, bool from_url) {
    // contents_[name] is looked up with operator[], so the name must have been declared first.
    const cJSON *c = contents_[name];
    uint64_t size = (uint64_t)jnum(c, "size");
    // The content's name, not its declared gcid, is what goes into the gcid, cid and blocks fields
    // of the message.
    std::string file = "{\"tag\":3,\"record\":[{\"tag\":1,\"gcid\":\"" + name +
                       "\"},{\"tag\":2,\"u64\":" + std::to_string(size) +
                       "},{\"tag\":3,\"cid\":\"" + name +
                       "\"},{\"tag\":4,\"u8\":0},{\"tag\":5,\"str\":\"\"}]}";
    std::string head = "{\"tag\":1,\"hex\":\"" + zeph_id_ +
                       "\"},{\"tag\":2,\"u64\":" + std::to_string(job) + "}," + file +
                       ",{\"tag\":4,\"blocks\":\"" + name + "\"}";
    // From the origin, assign_url_task (44) carries the declared url. From seeds, assign_task (18)
    // names seed1 as the only peer.
    if (from_url) {
        send(44, head + ",{\"tag\":5,\"array\":[{\"str\":\"" + jstr(c, "url") +
                     "\"}]},{\"tag\":6,\"array\":[]}");
    } else {
        send(18, head + ",{\"tag\":5,\"peers\":[\"seed1\"]},{\"tag\":6,\"array\":[]}");
    }
}

void Road::deploy(const std::string &name, int job, bool from_url) {
    // step_ is set directly because the step name is built from the content and the source.
    step_ = "deploy " + name + (from_url ? " from the HTTP origin" : " from seed peers");
    const cJSON *c = contents_[name];
    uint64_t size = (uint64_t)jnum(c, "size");
    // Timed from before the assign, so the reported seconds include the gateway's round trip as
    // well as the download.
    auto begin = clock_type::now();
    assign(job, name, from_url);
    // assign_task_resp (19) must echo the job number and give result 0 within 10 s.
    cJSON *resp = expect(19, 10000);
    uint64_t got_job = fuint(field(fields_of(resp), 2));
    uint64_t result = fuint(field(fields_of(resp), 3));
    cJSON_Delete(resp);
    check(got_job == (uint64_t)job && result == 0,
          "assign_task_resp job " + std::to_string(got_job) + " result " + std::to_string(result));
    int conn = 0;
    // Only seed deploys are interrupted. The 1 s pause lets the download get under way before the
    // gateway drops the connection.
    if (opt_.drop && !from_url) {
        // The gateway goes mid-deploy: the node logs in again and reports
        // the job on the new connection.
        usleep(1000000);
        cJSON *r = net("{\"cmd\":\"gateway_drop\"}");
        bool dropped = jtrue(r, "ok");
        int old_conn = (int)jnum(r, "conn");
        cJSON_Delete(r);
        check(dropped, "gateway_drop refused");
        say("gateway: connection %d dropped mid-deploy", old_conn);
        // The node's second login (message 1) may take up to 30 s and must come on a different
        // connection number.
        cJSON *relogin = expect(1, 30000);
        conn = (int)jnum(relogin, "conn");
        cJSON_Delete(relogin);
        check(conn != old_conn, "the second login came on the dropped connection");
        // The node stays in state 2 until its reconnect timer and is back in
        // it a moment after connecting, so polling may never see state 1:
        // the new connection's login is what shows the reconnect.
        std::string id = wait_login();
        check(id == zeph_id_, "node id " + id + " after the new login");
        say("node: logged in again on connection %d, node id %s", conn, short_id(id).c_str());
    }
    // deploy_task_result (17) may take 90 s. After a drop it must come on the new connection;
    // without one, conn stays 0 and any connection is accepted.
    cJSON *done = expect(17, 90000);
    got_job = fuint(field(fields_of(done), 2));
    result = fuint(field(fields_of(done), 3));
    check(conn == 0 || (int)jnum(done, "conn") == conn,
          "deploy_task_result came on connection " + std::to_string((int)jnum(done, "conn")));
    // Field 5 lists the ranges still missing, so a finished job must list none.
    int ranges = cJSON_GetArraySize(farray(field(fields_of(done), 5)));
    cJSON_Delete(done);
    double secs = std::chrono::duration<double>(clock_type::now() - begin).count();
    // Result 2 is required, as the message calls it a finished job.
    check(
        got_job == (uint64_t)job && result == 2,
        "deploy_task_result job " + std::to_string(got_job) + " result " + std::to_string(result));
    check(ranges == 0, "a finished job listed " + std::to_string(ranges) + " missing ranges");
    if (from_url) {
        // Counts localnet's origin events for the path "/" plus the name, for example "/A".
        size_t gets = count_events([&](const cJSON *e) {
            return jstr(e, "event") == "origin" && jstr(e, "target") == "/" + name;
        });
        check(gets > 0, "the origin saw no request for /" + name);
        say("deploy %s (%s) from the HTTP origin: finished in %.1f s, %zu origin requests",
            name.c_str(), mib(size).c_str(), secs, gets);
    } else {
        std::string gcid = jstr(c, "gcid");
        // Counts a seed's events whose handshake is version 62 and whose gcid matches the
        // content's, ignoring case.
        auto seed_pipes = [&](const char *seed) {
            return count_events([&](const cJSON *e) {
                return jstr(e, "event") == "seed" && jstr(e, "seed") == seed &&
                       jnum(e, "version") == 62 && upper(jstr(e, "gcid")) == upper(gcid);
            });
        };
        size_t s1 = seed_pipes("seed1"), s2 = seed_pipes("seed2");
        // Both seeds must show pipes, although the assign names only seed1.
        check(s1 > 0 && s2 > 0, "both seeds should serve pipes (seed1 " + std::to_string(s1) +
                                    ", seed2 " + std::to_string(s2) + ")");
        say("deploy %s (%s) from seed peers: finished in %.1f s, handshakes v62 seed1 %zu, seed2 "
            "%zu",
            name.c_str(), mib(size).c_str(), secs, s1, s2);
    }
}

// The gcid's ranges as the node lists them in get_rc_info_resp.
std::vector<std::pair<uint64_t, uint64_t>> Road::rc_info(const std::string &name) {
    cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
    // get_rc_info (14) for the node and content; the answer is get_rc_info_resp (15).
    send(14, "{\"tag\":1,\"hex\":\"" + zeph_id_ + "\"},{\"tag\":2,\"gcid\":\"" + name + "\"}");
    cJSON *m = expect(15, 15000);
    // Field 2 carries the gcid the answer is about; it is compared only after the ranges are read.
    std::string gcid = upper(fhex(field(fields_of(m), 2)));
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, farray(field(fields_of(m), 3))) {
        const cJSON *rec = frecord(e);
        // Each element is a record of two numbers, fields 1 and 2. For a whole 64 MiB content the
        // pair is {0, 67108864}.
        out.push_back({fuint(field(rec, 1)), fuint(field(rec, 2))});
    }
    cJSON_Delete(m);
    check(gcid == upper(jstr(contents_[name], "gcid")), "get_rc_info_resp for gcid " + gcid);
    return out;
}

// What the node's store says to the gateway about A and B.
void Road::store_queries() {
    step("store commands");
    std::string text;
    for (const char *name : {"A", "B"}) {
        uint64_t size = (uint64_t)jnum(contents_[name], "size");
        auto ranges = rc_info(name);
        // Each content must be listed as exactly one range covering it whole, from 0 to its size.
        check(ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == size,
              std::string("get_rc_info ") + name + ": " + std::to_string(ranges.size()) +
                  " ranges, not [0, " + std::to_string(size) + "]");
        // Builds text such as "A [0, 67108864], B [0, 16777216]" with the default sizes.
        text += std::string(text.empty() ? "" : ", ") + name + " [0, " + std::to_string(size) + "]";
    }
    std::string id = "{\"tag\":1,\"hex\":\"" + zeph_id_ + "\"}";
    // get_gcidlist (12) answers with message 13. Both lists are sorted before comparing, so order
    // does not matter, but an extra or repeated gcid fails.
    send(12, id);
    cJSON *m = expect(13, 10000);
    std::vector<std::string> gcids;
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, farray(field(fields_of(m), 2))) {
        gcids.push_back(upper(jstr(e, "hex")));
    }
    cJSON_Delete(m);
    std::sort(gcids.begin(), gcids.end());
    std::vector<std::string> want = {upper(jstr(contents_["A"], "gcid")),
                                     upper(jstr(contents_["B"], "gcid"))};
    std::sort(want.begin(), want.end());
    check(gcids == want,
          "get_gcidlist listed " + std::to_string(gcids.size()) + " gcids, not A, B");
    // get_disk_info (10) answers with message 11: the quota in field 2 and the free store in field
    // 3.
    send(10, id);
    m = expect(11, 10000);
    uint64_t quota = fuint(field(fields_of(m), 2), 0);
    uint64_t store_free = fuint(field(fields_of(m), 3), 0);
    cJSON_Delete(m);
    // Used is quota minus free, held at 0 if free exceeds the quota, so it cannot wrap.
    uint64_t used = quota >= store_free ? quota - store_free : 0;
    // With the default sizes at least 80 MiB must be in use.
    check(used >= opt_.size_a + opt_.size_b,
          "get_disk_info: " + std::to_string(used) + " bytes used, less than A and B");
    say("store commands: get_rc_info %s; get_gcidlist {A, B}; get_disk_info %s used of %s",
        text.c_str(), mib(used).c_str(), mib(quota).c_str());
}

// One query on the node's monitor channel; the answer parsed.
cJSON *Road::monitor(const std::string &query) {
    // Asks localnet to put the query to the node's monitor on its peer port. The node gets 20 s
    // and localnet's answer 40 s, so localnet's own timeout can answer first.
    cJSON *cmd = cJSON_CreateObject();
    cJSON_AddStringToObject(cmd, "cmd", "monitor");
    cJSON_AddNumberToObject(cmd, "port", node_port_);
    cJSON_AddStringToObject(cmd, "query", query.c_str());
    cJSON_AddNumberToObject(cmd, "timeout_ms", 20000);
    cJSON *r = net(cmd, 40000);
    std::string answer = jstr(r, "answer"), why = jstr(r, "error");
    bool ok = jtrue(r, "ok");
    cJSON_Delete(r);
    check(ok, "monitor " + query + ": " + why);
    // The monitor's answer is JSON text inside localnet's JSON; the parsed document belongs to the
    // caller.
    cJSON *doc = cJSON_Parse(answer.c_str());
    check(doc != nullptr, "monitor " + query + " answered no JSON");
    return doc;
}

void Road::monitor_queries() {
    step("monitor");
    cJSON *doc = monitor("{\"client_info\":1}");
    char *pretty = cJSON_Print(doc);
    // A failed print writes an empty file rather than stopping the step.
    std::ofstream(opt_.work + "/monitor_client_info.json") << (pretty != nullptr ? pretty : "");
    free(pretty);
    const cJSON *res = cJSON_GetObjectItemCaseSensitive(doc, "result");
    const cJSON *fs = cJSON_GetObjectItemCaseSensitive(res, "fs_info");
    const cJSON *gw = cJSON_GetObjectItemCaseSensitive(res, "gateway_info");
    const cJSON *up = cJSON_GetObjectItemCaseSensitive(res, "upload_info");
    const cJSON *ptl = cJSON_GetObjectItemCaseSensitive(res, "ptl_info");
    // 64-bit counts come as decimal text.
    auto count = [](const cJSON *o, const char *key) -> int64_t {
        const cJSON *v = o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, key) : nullptr;
        // Numbers and decimal strings both read as counts. A missing key or section reads -1,
        // which fails every check below.
        return cJSON_IsNumber(v)   ? (int64_t)v->valuedouble
               : cJSON_IsString(v) ? strtoll(v->valuestring, nullptr, 10)
                                   : -1;
    };
    int64_t uploaded = count(up, "total_upload_valid_bytes");
    int64_t bcid_errors = count(fs, "bcid_check_error_len");
    int64_t assigns = count(gw, "[s->c] assign_task");
    std::string sn = jstr(ptl, "sn_ip") + ":" + std::to_string(count(ptl, "sn_port"));
    // free-quota-used: the quota as the space query gave it, never wrapped.
    std::string disk = jstr(fs, "disk-srv-used");
    size_t dash = disk.find('-');
    // The quota is the number after the first dash. In "x-10737418240-y", strtoull stops at the
    // second dash and gives 10737418240. No dash gives 0.
    uint64_t shown_quota =
        dash == std::string::npos ? 0 : strtoull(disk.c_str() + dash + 1, nullptr, 10);
    cJSON_Delete(doc);
    // With the defaults, 2 fetches of 64 MiB need at least 134217728 valid bytes uploaded.
    uint64_t fetched = (uint64_t)opt_.fetches * opt_.size_a;
    check(uploaded >= (int64_t)fetched,
          "monitor: total_upload_valid_bytes " + std::to_string(uploaded));
    check(bcid_errors == 0, "monitor: bcid_check_error_len " + std::to_string(bcid_errors));
    // The counts start again at each login: with a drop, the assign came before.
    int64_t want_assigns = opt_.drop ? 0 : 1;
    check(assigns == want_assigns, "monitor: \"[s->c] assign_task\" " + std::to_string(assigns));
    // The node must be using localnet's super node, by address and port.
    check(sn == "127.0.0.1:" + std::to_string(ports_["super_node"]), "monitor: super node " + sn);
    check(shown_quota == quota_,
          "monitor: disk-srv-used " + disk + ", quota " + std::to_string(quota_));
    say("monitor (peer port %u): upload_info %s valid bytes, fs_info bcid_check_error_len 0 and "
        "the quota in disk-srv-used, "
        "gateway_info \"[s->c] assign_task\" %lld, ptl_info super node %s (localnet's)",
        node_port_, mib((uint64_t)uploaded).c_str(), (long long)assigns, sn.c_str());

    // One monitor pipe at a time: the first one's is reaped within 2 s.
    usleep(2500000);
    // index_info must be named gcid_info. Its result is keyed by the upper-case gcid, each holding
    // a single string such as "[0, 16777216]".
    doc = monitor("{\"index_info\":1}");
    res = cJSON_GetObjectItemCaseSensitive(doc, "result");
    std::string name = jstr(doc, "name");
    std::string shown;
    bool ranges_ok = name == "gcid_info";
    for (const char *c : {"A", "B"}) {
        const cJSON *arr =
            cJSON_GetObjectItemCaseSensitive(res, upper(jstr(contents_[c], "gcid")).c_str());
        std::string want = "[0, " + std::to_string((uint64_t)jnum(contents_[c], "size")) + "]";
        const cJSON *first = cJSON_GetArrayItem(arr, 0);
        ranges_ok = ranges_ok && cJSON_GetArraySize(arr) == 1 && cJSON_IsString(first) &&
                    want == first->valuestring;
        shown += std::string(shown.empty() ? "" : ", ") + c + " \"" + want + "\"";
    }
    cJSON_Delete(doc);
    check(ranges_ok, "monitor index_info does not list A and B whole");
    say("monitor: index_info %s; the whole document is in monitor_client_info.json", shown.c_str());
}

// delete_rc A: nothing of A is listed or served afterwards.
void Road::delete_content(const std::string &name) {
    // delete_rc (16) for the node, the content and an empty string field.
    send(16, "{\"tag\":1,\"hex\":\"" + zeph_id_ + "\"},{\"tag\":2,\"gcid\":\"" + name +
                 "\"},{\"tag\":3,\"str\":\"\"}");
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Polls get_rc_info up to 50 times, 100 ms apart, until the content lists no range, since the
    // delete need not be done when the message is sent.
    for (int i = 0; i < 50; i++) {
        ranges = rc_info(name);
        if (ranges.empty()) {
            break;
        }
        usleep(100000);
    }
    check(ranges.empty(),
          "get_rc_info " + name + " still lists " + std::to_string(ranges.size()) + " ranges");
}

void Road::delete_a() {
    step("delete_rc A");
    delete_content("A");
    // A 1 MiB fetch of A after the delete must be refused with 102 in its first run.
    cJSON *r = fetch("A", 1, ",\"length\":1048576");
    const cJSON *run = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(r, "runs"), 0);
    double result = jnum(run, "result");
    cJSON_Delete(r);
    check(result == 102, "a handshake for A got " + std::to_string((int)result) + ", not 102");
    say("delete_rc A: get_rc_info A empty, a handshake for A gets 102");
}

// control_client on or off; the switch the node reports back.
uint64_t Road::control(int on) {
    // Sends control_client (32) with the switch value, then reads field 4 of the record in field 2
    // of message 36.
    cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
    send(32, "{\"tag\":1,\"hex\":\"" + zeph_id_ + "\"},{\"tag\":2,\"u8\":" + std::to_string(on) +
                 "},{\"tag\":3,\"str\":\"\"}");
    cJSON *m = expect(36, 10000);
    uint64_t sw = fuint(field(frecord(field(fields_of(m), 2)), 4));
    cJSON_Delete(m);
    return sw;
}

void Road::fetch_and_report() {
    step("fetch A encrypted");
    uint64_t size = (uint64_t)jnum(contents_["A"], "size");
    int times = opt_.fetches;
    // The fetches together must reach the 100 MiB report threshold. Default 2 × 64 MiB = 128 MiB
    // passes; one fetch of 64 MiB fails.
    check((uint64_t)times * size >= kReportThreshold, "fetches must cross 100 MiB");
    // Fetches the whole of A as many times as the options say, encrypted, and checks every piece
    // against the fixture.
    cJSON *r = fetch("A", times, ",\"encrypted\":true");
    bool ok = jtrue(r, "ok");
    int matched = (int)jnum(r, "matched"), handshakes = (int)jnum(r, "handshakes");
    int mism = (int)jnum(r, "mismatches");
    std::string enc;
    const cJSON *run = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(r, "runs"), 0);
    double ms = jnum(r, "ms");
    if (run != nullptr) {
        const cJSON *e = cJSON_GetObjectItemCaseSensitive(run, "encryption");
        // The first run's encryption may come as a number or as text; both are shown as text.
        enc = cJSON_IsNumber(e) ? std::to_string(e->valueint) : jstr(run, "encryption");
    }
    std::string why = jstr(run, "error");
    cJSON_Delete(r);
    // Each fetch must have had its handshake and matched, with no mismatched piece.
    check(ok && handshakes == times && matched == times && mism == 0,
          "fetch: " + std::to_string(matched) + "/" + std::to_string(times) + " matched, " +
              std::to_string(mism) + " mismatches " + why);
    // The encrypted fetches must have reached the key server, and none of its requests may be
    // marked not ok.
    size_t keys = count_events([](const cJSON *e) { return jstr(e, "event") == "keys"; });
    size_t bad_keys =
        count_events([](const cJSON *e) { return jstr(e, "event") == "keys" && !jtrue(e, "ok"); });
    check(keys > 0 && bad_keys == 0, "key server: " + std::to_string(keys) + " requests, " +
                                         std::to_string(bad_keys) + " bad");
    // The moment the fetches are done, from which the report's delay is measured.
    auto crossed = clock_type::now();
    say("downloader: %s of %s from 127.0.0.1:%u, encrypted (%s), all pieces match (%d/%d) in "
        "%.1f s; key server checked %zu request%s",
        mib(size).c_str(), short_id(jstr(contents_["A"], "gcid")).c_str(), node_port_, enc.c_str(),
        matched, times, ms / 1000.0, keys, keys == 1 ? "" : "s");

    step("report_upload");
    // report_upload (26) must come within 15 s. Field 3 is the bytes, field 10 the handshakes, and
    // field 2 the array of peer items.
    cJSON *rep = expect(26, 15000);
    double after = std::chrono::duration<double>(clock_type::now() - crossed).count();
    const cJSON *f = fields_of(rep);
    uint64_t bytes = fuint(field(f, 3), 0);
    uint64_t hs = fuint(field(f, 10), 0);
    const cJSON *item = frecord(cJSON_GetArrayItem(farray(field(f, 2)), 0));
    // An array element reads as {hex, record}; the item's fields are in it.
    uint64_t p2p = fuint(field(item, 1), 0);
    std::string gcid = upper(fhex(field(item, 8)));
    int peers = cJSON_GetArraySize(farray(field(f, 2)));
    cJSON_Delete(rep);
    check(bytes >= kReportThreshold, "report_upload carried " + std::to_string(bytes) + " bytes");
    // The item must name p2p id 7001 and A's gcid, and the handshakes must equal the number of
    // fetches.
    check(p2p == 7001, "report_upload item p2p_id " + std::to_string(p2p));
    check(gcid == upper(jstr(contents_["A"], "gcid")), "report_upload item gcid " + gcid);
    check(hs == (uint64_t)times, "report_upload handshakes " + std::to_string(hs));
    say("report_upload: %s to %d peer (p2p id %llu, gcid A, %llu handshakes), "
        "%.1f s after the fetches",
        mib(bytes).c_str(), peers, (unsigned long long)p2p, (unsigned long long)hs, after);
}

// One plain fetch of the first `length` bytes; its time in seconds.
double Road::timed_fetch(const std::string &name, uint64_t length) {
    // Only the first length bytes are fetched, once, unencrypted; the time is the ms localnet
    // measured.
    cJSON *r = fetch(name, 1, ",\"length\":" + std::to_string(length), 60000);
    bool ok = jtrue(r, "ok") && jnum(r, "matched") == 1;
    double seconds = jnum(r, "ms") / 1000.0;
    cJSON_Delete(r);
    check(ok, "fetch of " + mib(length) + " of " + name);
    return seconds;
}

// The host's upload limit reaches the running upload server, and 0 lifts it.
// Only the lower bound is checked: a busy machine makes any fetch slower,
// never a limited one faster.
void Road::upload_limit() {
    step("upload limit");
    // 2 MiB/s limit and an 8 MiB fetch.
    const uint64_t limit = 2u << 20, length = 8u << 20;
    check(host_rc("speed upload " + std::to_string(limit)) == 0, "speed upload 2 MiB/s");
    double limited = timed_fetch("A", length);
    // The limiter's window is one second: the first window may pass a whole
    // limit at once, every later one no more than the limit.
    double least = (double)(length - limit) / (double)limit - 0.5;
    check(limited >= least, "8 MiB at 2 MiB/s took " + std::to_string(limited) + " s");
    check(host_rc("speed upload 0") == 0, "speed upload 0");
    // With the limit lifted the same fetch must simply be faster than the limited one; no bound is
    // set on how much.
    double lifted = timed_fetch("A", length);
    check(lifted < limited, "8 MiB after the limit was lifted took " + std::to_string(lifted) +
                                " s, limited " + std::to_string(limited) + " s");
    say("upload limit: 8 MiB at 2 MiB/s in %.1f s; limit 0: 8 MiB in %.1f s", limited, lifted);
}

void Road::switch_off_and_on() {
    step("control_client 0");
    // Reads the switch the node reports back: field 4 of the record in field 2 of message 36.
    auto running_switch = [&]() {
        cJSON *m = expect(36, 10000);
        uint64_t sw = fuint(field(frecord(field(fields_of(m), 2)), 4));
        cJSON_Delete(m);
        return sw;
    };
    std::string id = "{\"tag\":1,\"hex\":\"" + zeph_id_ + "\"}";
    cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
    send(32, id + ",{\"tag\":2,\"u8\":0},{\"tag\":3,\"str\":\"\"}");
    uint64_t sw = running_switch();
    check(sw == 0, "switch " + std::to_string(sw) + " after control_client 0");
    // The downloader waits 3 s within a 20 s command. Any handshake answered counts as served
    // while switched off.
    cJSON *r = fetch("B", 1, ",\"length\":1048576,\"timeout_ms\":3000", 20000);
    bool answered = jnum(r, "handshakes") > 0;
    cJSON_Delete(r);
    check(!answered, "a downloader was answered while the node is switched off");
    say("control_client 0: switch 0, a new downloader closed unanswered");
    step("control_client 1");
    send(32, id + ",{\"tag\":2,\"u8\":1},{\"tag\":3,\"str\":\"\"}");
    sw = running_switch();
    check(sw == 1, "switch " + std::to_string(sw) + " after control_client 1");
    // After switching back on, a 1 MiB fetch of B must match again.
    r = fetch("B", 1, ",\"length\":1048576");
    bool ok = jtrue(r, "ok") && jnum(r, "matched") == 1;
    cJSON_Delete(r);
    check(ok, "fetch after control_client 1");
    say("control_client 1: switch 1, fetch works again");
}

// A new init on the same folder keeps what was stored: B is served whole
// without a new deploy.
void Road::restart() {
    step("restart keeps content");
    // init with 1 GiB on the same cfg and data folders as before, then start and wait for the
    // login.
    cJSON *a = host("init 1 " + std::to_string(opt_.user));
    int rc = (int)jnum(a, "rc");
    cJSON_Delete(a);
    check(rc == 0, "init (1 GiB) on the same folder returned " + std::to_string(rc));
    check(host_rc("start") == 0, "start after the new init");
    wait_login();
    // The store answers the space query once it has opened: a loaded machine
    // can still be opening it when the login is answered.
    uint64_t quota = 0;
    int space_rc = -1;
    auto until = clock_type::now() + std::chrono::seconds(20);
    // Polls space every 100 ms for up to 20 s until its rc is 0.
    while (space_rc != 0 && clock_type::now() < until) {
        a = host("space");
        space_rc = (int)jnum(a, "rc");
        quota = strtoull(jstr(a, "quota_text").c_str(), nullptr, 10);
        cJSON_Delete(a);
        if (space_rc != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    check(space_rc == 0,
          "space not known 20 s after the new init (" + std::to_string(space_rc) + ")");
    // The quota must now be exactly 1073741824, the 1 GiB asked for, not the disk-sized one of the
    // first login.
    check(quota == 1ull << 30, "quota " + std::to_string(quota) + " after init with 1 GiB");
    cJSON *r = fetch("B", 1, ",\"encrypted\":true");
    // B must be served whole and byte-exact with no absent piece, though no deploy followed the
    // new init.
    bool whole = jtrue(r, "ok") && jnum(r, "matched") == 1 && jnum(r, "absent") == 0;
    cJSON_Delete(r);
    check(whole, "B is not served whole after the new init");
    // The restart ends stopped and uninitialised, as shutdown left the node, so that quit follows.
    check(host_rc("stop") == 0, "stop after the restart");
    check(host_rc("uninit") == 0, "uninit after the restart");
    say("node: init again with 1 GiB on the same folder: B served whole, byte-exact, without a "
        "new deploy");
}

void Road::shutdown() {
    step("stop");
    cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
    check(host_rc("stop") == 0, "stop failed");
    // After stop the node must report switch 0 in message 36.
    cJSON *m = expect(36, 10000);
    uint64_t sw = fuint(field(frecord(field(fields_of(m), 2)), 4));
    cJSON_Delete(m);
    check(sw == 0, "switch " + std::to_string(sw) + " after stop");
    step("uninit");
    check(host_rc("uninit") == 0, "uninit failed");
    say("node: stop (switch 0), uninit 0");
    // The restart runs only when asked for, between uninit and quit, and leaves the node
    // uninitialised again.
    if (opt_.restart) {
        restart();
    }
    step("quit");
    cJSON *q = host("quit", 30000);
    cJSON_Delete(q);
    // Waits up to 30 s for the host to end. status is a wait status, so it must show a normal exit
    // with code 0.
    int status = host_.end(30000);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "the host ended with status " + std::to_string(status));
    say("node host: quit, exited 0");
    // The node posts only report-level lines (a timer overflow, a failed
    // allocation), so a sound run may post none; what came is shown.
    cJSON_Delete(net("{\"cmd\":\"gateway_forget\"}"));
    size_t posts = count_events([](const cJSON *e) { return jstr(e, "event") == "log"; });
    // The count of log posts is shown only when the log server is on port 80.
    if (log_on_80_) {
        say("log server (port 80): %zu POST%s of report-level lines", posts, posts == 1 ? "" : "s");
    } else {
        say("log server not on port 80 (no private namespace): the node's log lines go nowhere");
    }
}

void Road::check_files() {
    step("store files");
    // The index is searched for anywhere under the data folder, six levels deep at most, and its
    // folder is taken as the store's.
    std::string index = find_file(data_, FS_INDEX_FILE_NAME);
    check(!index.empty(), "no index file under " + data_);
    std::string dir = index.substr(0, index.rfind('/'));
    store_check::report r = store_check::check_folder(dir);
    // The first fault found is the message; an empty message is passed only when there is none.
    check(r.faults.empty(), r.faults.empty() ? "" : r.faults.front());
    // A soak deletes every content it deployed.
    check(r.blocks > 0 || opt_.soak > 0, "the index lists no block");
    say("store: %zu blocks listed, each inside its data file with its CRC", r.blocks);
    size_t posts = count_events([](const cJSON *e) { return jstr(e, "event") == "log"; });
    std::string profiles = cfg_ + "/zeph_210/Profiles";
    // Only the index's path was found on disk; the other file names printed are fixed.
    printf("\nThe node's files:\n");
    printf("  settings:      %s/zeph.cfg\n", profiles.c_str());
    printf("  log settings:  %s/log.config\n", profiles.c_str());
    printf("  index:         %s\n", index.c_str());
    printf("  data file:     %s/zeph_kernel_fv1-0\n", dir.c_str());
    printf("  log lines:     %zu POSTs reached the log server\n", posts);
}

// The store's health as the node reports it after a start.
void Road::check_store_stats() {
    cJSON *a = host("clientinfo");
    const cJSON *fs = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(a, "doc"), "result"),
        "fs_info");
    // -99999 stands in for a missing field, so a document without it fails instead of passing as
    // 0.
    double check_result = jnum(fs, "check_index_result", -99999);
    double resets = jnum(fs, "index_file_reset_cnt", -99999);
    cJSON_Delete(a);
    check(check_result == 0, "check_index_result " + std::to_string((int)check_result));
    check(resets == 0, "index_file_reset_cnt " + std::to_string((int)resets));
}

// Whatever the node serves of A is the fixture's bytes (or 104, absent).
void Road::fetch_checked(const std::string &name, bool whole) {
    cJSON *r = fetch(name, 1, ",\"encrypted\":true");
    const cJSON *run = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(r, "runs"), 0);
    // A content not held at all is refused (102): nothing served, nothing wrong.
    bool not_held = jtrue(run, "answered") && jnum(run, "result") == 102;
    // A whole fetch must succeed. Otherwise a 102 refusal is also accepted, but in both cases
    // there must be exactly one handshake and no mismatched piece.
    bool ok = (jtrue(r, "ok") || (!whole && not_held)) && jnum(r, "mismatches") == 0 &&
              jnum(r, "handshakes") == 1;
    int absent = (int)jnum(r, "absent");
    std::string why = jstr(run, "error");
    cJSON_Delete(r);
    check(ok, "fetch of " + name + ": " + why);
    // Absent pieces are allowed only when the fetch need not be whole.
    check(!whole || absent == 0, std::to_string(absent) + " pieces of " + name + " absent");
}

}  // namespace road
