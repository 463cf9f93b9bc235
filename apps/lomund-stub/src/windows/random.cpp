// The Windows stub's random bytes: RtlGenRandom of advapi32, a system DLL
// (Wine reads the kernel's random source for it).
#include <windows.h>

#include <ntsecapi.h>

#include "system.h"

bool FillRandom(unsigned char* bytes, std::size_t count) {
  return RtlGenRandom(bytes, static_cast<ULONG>(count)) != FALSE;
}
