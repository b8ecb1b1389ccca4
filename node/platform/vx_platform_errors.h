// Result codes of the platform layer. Calls that fail in the system return
// the system's own code (an errno value) unless one of these applies.
#pragma once

enum {
    VX_WOULD_BLOCK = -2,     // a non-blocking call that has to be tried again later
    VX_WAIT_TIMED_OUT = -1,  // a wait that ended by its time-out
    VX_ERR_NO_PARENT_DIR = 3082,
    VX_ERR_FILE_SIZE = 3172,     // file larger than wanted, or it could not be sized
    VX_ERR_SIZE_TOO_BIG = 3174,  // a size that needs more than 32 bits
    VX_ERR_MAKE_DIR = 12293,
    VX_ERR_PATH_IS_FILE = 12294,
    // Name resolution, in the target system's numbering.
    VX_ERR_HOST_NOT_FOUND = 11001,
    VX_ERR_HOST_TRY_AGAIN = 11002,
    VX_ERR_HOST_NO_RECOVERY = 11003,
    VX_ERR_HOST_NO_DATA = 11004,
};
