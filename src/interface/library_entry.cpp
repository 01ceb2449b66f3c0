// The library's entry routine.  Loading does nothing: everything a volume
// needs is set up by fsys_init.
#include "quorvex.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
