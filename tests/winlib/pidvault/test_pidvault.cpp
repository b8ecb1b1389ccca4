// A stand-in for the peer-id library whose answer the test chooses:
// KQ_TEST_PIDVAULT = "<result>:<reported length>:<id text>". The text is
// written up to the buffer's size whatever length is reported.
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" __attribute__((visibility("default"))) int get_peer_id(char *buffer, int *length) {
    const char *answer = std::getenv("KQ_TEST_PIDVAULT");
    if (answer == nullptr || buffer == nullptr || length == nullptr) {
        return 1;
    }
    std::string text(answer);
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) {
        return 1;
    }
    int result = std::atoi(text.substr(0, first).c_str());
    int reported = std::atoi(text.substr(first + 1, second - first - 1).c_str());
    std::string id = text.substr(second + 1);
    size_t room = static_cast<size_t>(*length);
    std::memcpy(buffer, id.data(), id.size() < room ? id.size() : room);
    *length = reported;
    return result;
}
