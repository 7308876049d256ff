#include "foundation/interface.h"
#include "foundation/dbg.h"
#include "foundation/strtools.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

const char *const pModuleExtension = "";

namespace
{
struct ModuleCount_t
{
	CSysModule *pModule;
	int32 nCount;
};

constexpr size_t k_cchMaxModulePath = 16384;
constexpr size_t k_cchMaxWorkingDir = 4096;

// Other objects' destructors unload modules while the process exits, so the registry is
// made on first use and never destroyed.
std::mutex &LoadedModulesMutex()
{
	static auto *s_pMutex = new std::mutex;
	return *s_pMutex;
}

// TODO: move to CUtlVector once the container module lands.
std::vector<ModuleCount_t> &LoadedModules()
{
	static auto *s_pModules = new std::vector<ModuleCount_t>;
	return *s_pModules;
}

std::vector<ModuleCount_t>::iterator FindModule(CSysModule *pModule)
{
	return std::find_if(LoadedModules().begin(), LoadedModules().end(),
	                    [pModule](const ModuleCount_t &m) { return m.pModule == pModule; });
}

void *OpenLibrary(const std::string &path, int nFlags)
{
	int nMode = RTLD_NOW;
	if (nFlags & k_ESysLoadNoLoad)
		nMode |= RTLD_NOLOAD;
	Lmid_t lmid = (nFlags & k_ESysLoadNewNamespace) ? LM_ID_NEWLM : LM_ID_BASE;
	return dlmopen(lmid, path.c_str(), nMode);
}
} // namespace

CSysModule *Sys_LoadModule(const char *pModuleName, int nFlags)
{
	if (!pModuleName || !pModuleName[0])
	{
		AssertMsg(false, "Sys_LoadModule without a name");
		return nullptr;
	}

	const std::string name(pModuleName);
	// Bare names are never looked for in the working folder, where anyone with write access
	// to it could plant a library; they go to the loader's own search path.
	const bool bBareName = name.find_first_of("/\\") == std::string::npos;

	std::string fullPath;
	if (bBareName || D_IsAbsolutePath(pModuleName))
	{
		fullPath = name;
	}
	else
	{
		char rgchCwd[k_cchMaxWorkingDir];
		if (getcwd(rgchCwd, sizeof(rgchCwd)))
		{
			std::string cwd(rgchCwd);
			if (!cwd.empty() && cwd.back() == '/')
				cwd.pop_back();
			fullPath = cwd + "/" + name;
		}
		else
		{
			// Working folder unreadable (or too long): let the loader resolve the name itself.
			fullPath = name;
		}
	}
	// A cut path could name a different file: refuse instead of loading it.
	if (fullPath.size() >= k_cchMaxModulePath)
	{
		AssertMsg(false, "module path too long");
		return nullptr;
	}
	std::replace(fullPath.begin(), fullPath.end(), '\\', '/');

	std::vector<std::string> attempts;
	auto addAttempt = [&attempts](std::string s) {
		if (std::find(attempts.begin(), attempts.end(), s) == attempts.end())
			attempts.push_back(std::move(s));
	};
	addAttempt(fullPath);
	if (!D_stristr(fullPath.c_str(), pModuleExtension))
		addAttempt(fullPath + pModuleExtension);
	size_t iSlash = name.find_last_of("/\\");
	std::string fileName = (iSlash == std::string::npos) ? name : name.substr(iSlash + 1);
	if (!fileName.empty())
	{
		if (!D_stristr(name.c_str(), pModuleExtension))
			fileName += pModuleExtension;
		addAttempt(fileName);
	}

	void *hModule = nullptr;
	for (const std::string &attempt : attempts)
	{
		hModule = OpenLibrary(attempt, nFlags);
		if (hModule)
			break;
	}
	if (!hModule)
		return nullptr;

	CSysModule *pModule = static_cast<CSysModule *>(hModule);
	if (nFlags & k_ESysLoadNoLoad)
	{
		// The loader counted this lookup as a load; give that back so a lookup, which is
		// never unloaded, cannot keep the library in memory for good.
		dlclose(hModule);
	}
	else
	{
		std::lock_guard<std::mutex> lock(LoadedModulesMutex());
		auto it = FindModule(pModule);
		if (it == LoadedModules().end())
			LoadedModules().push_back({pModule, 1});
		else
			++it->nCount;
	}
	return pModule;
}

void *Sys_GetProcAddress(CSysModule *pModule, const char *pName)
{
	if (!pModule || !pName)
		return nullptr;
	return dlsym(pModule, pName);
}

void Sys_UnloadModule(CSysModule *pModule)
{
	if (!pModule)
		return;
	{
		std::lock_guard<std::mutex> lock(LoadedModulesMutex());
		auto it = FindModule(pModule);
		if (it != LoadedModules().end() && --it->nCount <= 0)
		{
			LoadedModules().erase(it);
			if (LoadedModules().empty())
				std::vector<ModuleCount_t>().swap(LoadedModules());
		}
	}
	// The loader keeps its own count, raised once by every load.
	dlclose(pModule);
}

int32 Sys_GetModuleLoadCount(CSysModule *pModule)
{
	std::lock_guard<std::mutex> lock(LoadedModulesMutex());
	auto it = FindModule(pModule);
	return it == LoadedModules().end() ? 0 : it->nCount;
}

int32 Sys_GetLoadedModuleCount()
{
	std::lock_guard<std::mutex> lock(LoadedModulesMutex());
	return int32(LoadedModules().size());
}
