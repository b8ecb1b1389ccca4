// The name resolver every look-up goes through, with its test seam.
#include "kqwin32/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"

namespace compat {

namespace {

// Holds the process-wide hook and the mutex that guards it; every read and write of the hook goes
// through resolver_state() and takes that mutex.
struct ResolverState {
    std::mutex mutex;
    ResolverHook hook;
};

// A test's resolver never outlives its machine root.
ResolverState &resolver_state() {
    // Allocated on first use and never freed, so it outlives static destructors. That same first
    // call registers a reset hook, so a machine reset clears any test resolver.
    static ResolverState *s = [] {
        auto *state = new ResolverState;
        register_reset_hook([] { set_resolver_hook(nullptr); });
        return state;
    }();
    return *s;
}

// Asks getaddrinfo for IPv4 stream results only and appends each s_addr exactly as stored, in
// network byte order. getaddrinfo failure codes become Winsock codes through
// winsock_error_from_eai. A successful answer with no usable IPv4 entry returns WSANO_DATA.
int resolve_with_getaddrinfo(std::string_view name, std::vector<uint32_t> *addresses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = ::getaddrinfo(std::string(name).c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return winsock_error_from_eai(rc);
    }
    for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            addresses->push_back(
                reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(list);
    return addresses->empty() ? WSANO_DATA : 0;
}

}  // namespace

int resolve_ipv4(std::string_view name, std::vector<uint32_t> *addresses) {
    // Cleared first, so results never mix with a previous call's.
    addresses->clear();
    // A NUL inside would cut the name short for getaddrinfo.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return WSAHOST_NOT_FOUND;
    }
    // The hook is copied under the lock and called after the lock is released. A hook may
    // therefore call set_resolver_hook without deadlocking on the non-recursive mutex, and a
    // concurrent replacement cannot change the hook mid-call.
    ResolverHook hook;
    {
        std::lock_guard<std::mutex> lock(resolver_state().mutex);
        hook = resolver_state().hook;
    }
    return hook ? hook(name, addresses) : resolve_with_getaddrinfo(name, addresses);
}

void set_resolver_hook(ResolverHook hook) {
    ResolverState &state = resolver_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hook = std::move(hook);
}

}  // namespace compat
