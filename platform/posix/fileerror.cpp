// The kind of the last failed file call on POSIX, from errno.
#include "platform/file.h"

#include <cerrno>

namespace plat {

FileError LastFileError()
{
    switch (errno) {
    case EACCES:
    case EPERM:
    case EROFS:
        return FileError::AccessDenied;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return FileError::DiskFull;
    case EBUSY:
    case ETXTBSY:
        return FileError::InUse;
    case ENOENT:
    case ENOTDIR:
        return FileError::NotFound;
    default:
        return FileError::Other;
    }
}

}  // namespace plat
