/*
 * Linux answers to the system facts. The local address comes from connecting a datagram socket and
 * reading its bound name. The kernel release is read once under pthread_once. Adapters come from
 * /sys/class/net, sorted by interface index, and ones with no device link are labelled "Virtual
 * adapter" so the shared pick skips them. The volume serial is the statvfs id of the current
 * folder, and the public folder is built from KQ_MACHINE_ROOT.
 */
#include "platform/vx_sysinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_socket.h"

// ARPHRD_LOOPBACK_TYPE is compared with an interface's sysfs type value. OS_VERSION_MAX caps the
// copied release text, leaving room for the NUL.
enum {
    OS_VERSION_MAX = 63,
    ARPHRD_LOOPBACK_TYPE = 772,
};

uint32_t vx_default_local_ip(void) {
    // A documentation address: connecting a datagram socket only asks the
    // routing table, nothing is sent.
    vx_sockaddr target = {VX_AF_INET, htons(80), htonl(0xC0000201)};  // 192.0.2.1
    // Starts zeroed, so any failure below returns 0.
    vx_sockaddr local = {0, 0, 0};
    vx_socket s = VX_INVALID_SOCKET;
    if (vx_socket_create(VX_SOCK_DGRAM, &s) != VX_OK) {
        return 0;
    }
    if (vx_socket_connect(s, &target) != VX_OK || vx_socket_get_name(s, &local) != VX_OK) {
        local.ip = 0;
    }
    // Closed on every path once created.
    vx_socket_close(&s);
    return local.ip;
}

static char g_os_version[OS_VERSION_MAX + 1];
// If uname fails, the buffer stays empty for good, because pthread_once does not run the reader
// again.
static pthread_once_t g_os_version_once = PTHREAD_ONCE_INIT;

static void read_os_version(void) {
    struct utsname u;
    if (uname(&u) == 0) {
        size_t n = strnlen(u.release, OS_VERSION_MAX);
        memcpy(g_os_version, u.release, n);
        g_os_version[n] = '\0';
    }
}

const char *vx_get_os_version(void) {
    pthread_once(&g_os_version_once, read_os_version);
    return g_os_version;
}

// Reads /sys/class/net/<ifname>/<file> as NUL-terminated text without its
// line end. False when it cannot be read.
static bool read_net_file(const char *ifname, const char *file, char *buf, size_t n) {
    // Sized for the fixed text plus two names of up to NAME_MAX each. A path that would be cut off
    // is refused rather than opened.
    char path[sizeof "/sys/class/net//" + 2 * NAME_MAX];
    if (snprintf(path, sizeof path, "/sys/class/net/%s/%s", ifname, file) >= (int)sizeof path) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got;
    do {
        // At most n - 1 bytes in a single read, which leaves room for the NUL. Interrupted reads
        // are retried.
        got = read(fd, buf, n - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0) {
        return false;
    }
    buf[got] = '\0';
    // Sysfs values end in a newline, and it is cut here.
    buf[strcspn(buf, "\n")] = '\0';
    return true;
}

static bool parse_mac(const char *text, uint8_t mac[6]) {
    unsigned v[6];
    char tail;
    // The trailing %c makes any extra character yield 7 conversions, so only exactly six hex
    // fields pass. For example, "aa:bb:cc:dd:ee:ff" gives 6.
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; i++) {
        mac[i] = (uint8_t)v[i];
    }
    return true;
}

// Fills a with the adapter ifname when it is one the list reports (not
// loopback, a 6-byte address); its interface index goes to *ifindex.
static bool read_adapter(const char *ifname, vx_adapter *a, long *ifindex) {
    char text[64];
    // Loopback is dropped, as is any adapter whose address length is not 6.
    if (!read_net_file(ifname, "type", text, sizeof text) || atoi(text) == ARPHRD_LOOPBACK_TYPE) {
        return false;
    }
    if (!read_net_file(ifname, "addr_len", text, sizeof text) || atoi(text) != 6) {
        return false;
    }
    if (!read_net_file(ifname, "address", text, sizeof text) || !parse_mac(text, a->mac)) {
        return false;
    }
    if (!read_net_file(ifname, "ifindex", text, sizeof text)) {
        return false;
    }
    *ifindex = atol(text);
    // Without a device behind it the adapter is software-made, and the pick
    // must pass it over.
    char device[sizeof "/sys/class/net//device" + NAME_MAX];
    snprintf(device, sizeof device, "/sys/class/net/%s/device", ifname);
    // The description is the interface name, or "Virtual adapter " plus the name when there is no
    // device link. It is cut to the field size.
    snprintf(a->description, sizeof a->description,
             access(device, F_OK) == 0 ? "%s" : "Virtual adapter %s", ifname);
    return true;
}

int vx_default_adapters(vx_adapter *list, uint32_t capacity, uint32_t *count) {
    *count = 0;
    DIR *dir = opendir("/sys/class/net");
    if (dir == NULL) {
        return errno;
    }
    // Kept in interface-index order, as the target lists them; beyond
    // capacity the highest indexes are dropped.
    long order[VX_ADAPTER_LIST_MAX];
    // Clamped so order[] is never overrun.
    if (capacity > VX_ADAPTER_LIST_MAX) {
        capacity = VX_ADAPTER_LIST_MAX;
    }
    struct dirent *de;
    while ((de = readdir(dir)) != NULL) {
        // Skips "." and ".." among the other dot entries.
        if (de->d_name[0] == '.') {
            continue;
        }
        vx_adapter a;
        long ifindex = 0;
        if (!read_adapter(de->d_name, &a, &ifindex)) {
            continue;
        }
        uint32_t at = *count;
        // Walks back past larger indexes, so a new entry goes after any equal ones.
        while (at > 0 && order[at - 1] > ifindex) {
            at--;
        }
        // With capacity 0, or a full list whose entries are all smaller, the new adapter is
        // dropped.
        if (at >= capacity) {
            continue;
        }
        // When the list is full, the last entry is pushed off. For example, with capacity 3, order
        // [2,5,7] and new index 4: at is 1, one entry is shifted, giving [2,4,5], and 7 is lost.
        uint32_t last = *count < capacity ? *count : capacity - 1;
        memmove(&list[at + 1], &list[at], (last - at) * sizeof list[0]);
        memmove(&order[at + 1], &order[at], (last - at) * sizeof order[0]);
        list[at] = a;
        order[at] = ifindex;
        if (*count < capacity) {
            (*count)++;
        }
    }
    closedir(dir);
    return 0;
}

int vx_default_volume_serial(uint32_t *serial) {
    struct statvfs st;
    if (statvfs(".", &st) != 0) {
        return errno;
    }
    *serial = (uint32_t)st.f_fsid;
    return 0;
}

int vx_get_public_folder(char *out, uint32_t n) {
    if (out == NULL || n == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    const char *root = getenv("KQ_MACHINE_ROOT");
    if (root == NULL || root[0] == '\0') {
        return ENOENT;
    }
    // A result that would be cut off empties out and returns VX_ERR_BUFFER_TOO_SMALL.
    int len = snprintf(out, n, "%s/drives/c/Users/Public", root);
    if (len < 0 || (uint32_t)len >= n) {
        out[0] = '\0';
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    return VX_OK;
}

int vx_get_host_name(char *buf, uint32_t n) {
    if (buf == nullptr || n == 0) {
        return -1;
    }
    char name[256] = {0};
    // Passing one byte less keeps the last byte NUL even if the name is cut without a terminator.
    if (gethostname(name, sizeof name - 1) != 0) {
        buf[0] = '\0';
        return -1;
    }
    snprintf(buf, n, "%s", name);
    return 0;
}
