// The shared library's interface: C callers, and only PNVideo_ exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "media/video/PNVideoLog.h"

extern "C" int PNVideoTest_CallFromC(void);

namespace {

void Silent(void *, EPNVideoLog, const char *) {}

TEST(PNVideoLibrary, CallableFromC)
{
	PNVideo_SetLogFunction(Silent, nullptr);
	EXPECT_EQ(PNVideoTest_CallFromC(), -1); // 0 x 0 and a refused frame
	pnvideo::ResetLog();
}

TEST(PNVideoLibrary, ExportsOnlyItsOwnFunctions)
{
	// Appended piece by piece: g++ 12 warns falsely (-Warray-bounds) on the operator+ chain.
	std::string sCommand = "nm -D --defined-only '";
	sCommand += PNVIDEO_LIBRARY_PATH;
	sCommand += "' 2>/dev/null";
	FILE *pPipe = popen(sCommand.c_str(), "r");
	ASSERT_NE(pPipe, nullptr);
	char szLine[512];
	int nExports = 0;
	std::string sOthers;
	while (fgets(szLine, sizeof(szLine), pPipe))
	{
		// "ADDRESS TYPE NAME"
		std::string sLine(szLine);
		std::string sName = sLine.substr(sLine.find_last_of(' ') + 1);
		sName.erase(sName.find_last_not_of("\r\n") + 1);
		if (sName.rfind("PNVideo_", 0) == 0)
			++nExports;
		else if (sLine.find(" A ") == std::string::npos) // version nodes are absolute symbols
			sOthers += sName + " ";
	}
	ASSERT_EQ(pclose(pPipe), 0) << "nm could not read " << PNVIDEO_LIBRARY_PATH;
	EXPECT_EQ(nExports, 23);
	EXPECT_EQ(sOthers, "");
}

} // namespace
