// The recorders' files in the machine root: one O_APPEND write per line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kqwin32/machine.h"
#include "kqwin32/record.h"

namespace compat {

bool append_log_line(Log log, const std::string &line) {
    // Any log that is neither calls nor ui goes to engine.log.
    auto path = root_file(log == Log::calls ? "calls.log"
                          : log == Log::ui  ? "ui.log"
                                            : "engine.log");
    if (!path) {
        return false;
    }
    // The file is opened for each line, and O_APPEND makes each write land at the current end of
    // the file.
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(line.size());
}

}  // namespace compat
