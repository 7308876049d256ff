#include "foundation/devicepath.h"

#include <cstdlib>

std::string DevicePath(const char *pszAbsolutePath)
{
	std::string path;
	if (const char *pszRoot = getenv("PONTIS_ROOT"))
	{
		path = pszRoot;
		// "/root/" + "/dev/x" would double the separator; harmless, but keep it tidy.
		while (!path.empty() && path.back() == '/')
			path.pop_back();
	}
	path += pszAbsolutePath ? pszAbsolutePath : "";
	return path;
}
