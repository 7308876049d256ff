#pragma once
// Run-time loading of shared libraries with a process-wide load count per library.
#include "foundation/basetypes.h"

// Opaque: the dynamic loader's own handle.
class CSysModule;

enum Sys_Flags
{
	k_ESysLoadDefault = 0x00,      // load, binding every symbol now, into the program's namespace
	k_ESysLoadNoLoad = 0x01,       // only find a library already loaded; not counted, not to be unloaded
	k_ESysLoadNewNamespace = 0x08, // load into a link-map namespace of its own
};

// File extension of libraries on this platform.
extern const char *const pModuleExtension;

// A bare file name goes to the loader's search path; a name with a folder part is tried
// as a full path (relative to the working folder), then with the extension, then by its
// file name through the search path. Null when nothing loaded. Every successful load
// without k_ESysLoadNoLoad is matched by one Sys_UnloadModule.
CSysModule *Sys_LoadModule(const char *pModuleName, int nFlags = k_ESysLoadDefault);
void *Sys_GetProcAddress(CSysModule *pModule, const char *pName);
void Sys_UnloadModule(CSysModule *pModule);

// Load count kept for a handle (0 when not listed) and number of listed handles.
int32 Sys_GetModuleLoadCount(CSysModule *pModule);
int32 Sys_GetLoadedModuleCount();
