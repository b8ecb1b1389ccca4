// localnet monitor --port P [--host H] [--query JSON] [--key K] [--answers N]
// [--timeout MS]: asks a node's peer port for its status and prints each
// answer's text (a JSON object) on a line. The query is {"client_info":1}
// unless given; the key the node's default unless given. Exit status 0 when
// every answer came.
#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "localnet/lib/monitor_client.h"
#include "localnet/modes/mode.h"

namespace {

int run(int argc, char **argv) {
    std::string host = "127.0.0.1";
    std::string query = "{\"client_info\":1}";
    std::string key;
    long port = -1, answers = 1, timeout_ms = 10000;
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            port = strtol(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        } else if (strcmp(argv[i], "--query") == 0) {
            query = argv[i + 1];
        } else if (strcmp(argv[i], "--key") == 0) {
            key = argv[i + 1];
        } else if (strcmp(argv[i], "--answers") == 0) {
            answers = strtol(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--timeout") == 0) {
            timeout_ms = strtol(argv[i + 1], nullptr, 10);
        }
    }
    if (port <= 0 || port > 65535 || answers < 1 || answers > 100 || timeout_ms <= 0) {
        fprintf(stderr,
                "usage: localnet monitor --port P [--host H] [--query JSON] [--key K] "
                "[--answers N] [--timeout MS]\n");
        return 2;
    }
    localnet::monitor::Client c;
    std::string error;
    if (!c.connect(host.c_str(), (uint16_t)port, &error)) {
        fprintf(stderr, "monitor: %s\n", error.c_str());
        return 1;
    }
    if (!c.send_query(query, key)) {
        fprintf(stderr, "monitor: query not sent\n");
        return 1;
    }
    for (long i = 0; i < answers; i++) {
        std::string text;
        if (!c.read_answer(key, &text, (int)timeout_ms)) {
            fprintf(stderr, "monitor: no answer\n");
            return 1;
        }
        cJSON *doc = cJSON_ParseWithLength(text.data(), text.size());
        bool object = cJSON_IsObject(doc);
        cJSON_Delete(doc);
        if (!object) {
            fprintf(stderr, "monitor: the answer is no JSON object (wrong key?)\n");
            return 1;
        }
        printf("%s\n", text.c_str());
        fflush(stdout);
    }
    return 0;
}

}  // namespace

LOCALNET_MODE(monitor, "monitor",
              "--port P [--host H] [--query JSON] [--key K] [--answers N] [--timeout MS]", run);
