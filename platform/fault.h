// Fault injection for tests: make the Nth call of a kind of system call fail.
#pragma once

#include <cstdint>

namespace plat {

enum class FaultOp
{
    Open,
    Read,
    Write,
    Seek,
    Size,
    Truncate,
    Flush,
    Rename,
    Remove,
    Duplicate,
    MakeDirectory,
    RegistryRead,
    RegistryWrite,
    VirtualAlloc,
    SetTime,
    Copy,        // one step of FileCopyRange fails
    KernelCopy,  // the kernel declines to copy (as between file systems): the copy falls back
    CodePage,    // narrow text cannot be converted to UTF-16
    FileInfo,    // a host file's kind, size and time cannot be examined
    ListDirectory,
    VirtualResize,  // pages cannot be resized without a copy
    StartThread,    // the system refuses a new thread
    Link,           // a second name for a file (a hard link) is refused
    Lock,           // the lock of an installation cannot be taken
    FileHolders,    // the programs that hold files open cannot be found out
    Count_
};

// The nth call of op from now (1 = the next one) fails as the system would; 0 disarms.
void FaultFailNth(FaultOp op, std::uint32_t n);
// Every call of op from the nth on fails.
void FaultFailFrom(FaultOp op, std::uint32_t n);
void FaultReset();
// Calls fn before every system call that can be made to fail (null: none). Tests use it
// to count the calls of a run, or to end the process at the Nth one.
void FaultSetObserver(void (*fn)(FaultOp op));
// Called by the platform layer before each system call: true when this call must fail.
bool FaultHit(FaultOp op);

}  // namespace plat
