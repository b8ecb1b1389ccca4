// localnet web: the operator's web services (member login, web monitor,
// upload report, log appender) on one port; --login-result forces the
// member login's answer, --list gives its server list; with --description
// it serves an update description for any GET. --record rewrites FILE with one line per
// request ("METHOD target body") and one per member packet ("packet N").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "localnet/lib/operator_web.h"
#include "localnet/modes/mode.h"

namespace {

bool parse_account(const char *text, localnet::web::Account *out) {
    std::stringstream in(text);
    std::string id;
    if (!std::getline(in, out->name, ':') || !std::getline(in, out->password, ':') ||
        !std::getline(in, id, ':') || !std::getline(in, out->nick)) {
        return false;
    }
    out->user_id = std::strtoull(id.c_str(), nullptr, 10);
    return true;
}

// Replaced whole (a new file renamed over it), so a reader polling it never
// sees it empty or cut in a line.
void write_record(const char *path, const localnet::web::OperatorWeb &server) {
    const std::string next = std::string(path) + ".new";
    {
        std::ofstream record(next, std::ios::trunc);
        for (const localnet::web::Request &r : server.requests()) {
            record << r.method << " " << r.target << " " << r.body << "\n";
        }
        for (const localnet::web::Packet &p : server.packets()) {
            record << "packet " << p.command << " " << p.user_name << "\n";
        }
    }
    std::rename(next.c_str(), path);
}

int run(int argc, char **argv) {
    localnet::web::Options options;
    const char *record_path = nullptr;
    for (int i = 0; i + 1 < argc; i += 2) {
        localnet::web::Account account;
        if (std::strcmp(argv[i], "--port") == 0) {
            options.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--record") == 0) {
            record_path = argv[i + 1];
        } else if (std::strcmp(argv[i], "--description") == 0) {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            options.description = text.str();
        } else if (std::strcmp(argv[i], "--account") == 0 && parse_account(argv[i + 1], &account)) {
            options.accounts.push_back(account);
        } else if (std::strcmp(argv[i], "--login-result") == 0) {
            options.login_result = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--list") == 0) {
            // host:port, once per entry of the server-list answer.
            std::string entry = argv[i + 1];
            size_t colon = entry.rfind(':');
            options.list.push_back({entry.substr(0, colon),
                                    static_cast<uint16_t>(std::atoi(entry.c_str() + colon + 1))});
        } else {
            std::fprintf(stderr, "unknown argument %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    localnet::web::OperatorWeb server(options);
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "web: %s\n", error.c_str());
        return 1;
    }
    std::printf("web 127.0.0.1:%u\n", server.port());
    std::fflush(stdout);
    while (!localnet::g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (record_path != nullptr) {
            write_record(record_path, server);
        }
    }
    server.stop();
    if (record_path != nullptr) {
        write_record(record_path, server);
    }
    return 0;
}

}  // namespace

LOCALNET_MODE(web, "web",
              "[--port P] [--account name:password:id:nick]... [--login-result N] "
              "[--list host:port]... [--description FILE] [--record FILE]",
              run);
