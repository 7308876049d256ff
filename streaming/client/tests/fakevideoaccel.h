#pragma once
// A hardware back-end for frame tests: it only takes frames back, records them
// and, when asked, deletes them as a back-end that allocated them would.
#include "streaming/client/videoaccel.h"

#include <vector>

class CFakeVideoAccel : public IVideoAccel
{
public:
	explicit CFakeVideoAccel(bool bDeleteReleased) : m_bDeleteReleased(bDeleteReleased) {}

	bool BInit() override { return true; }
	void Quit() override {}
	void GetInfo(CUtlString *) override {}
	void RenderFrame(IVideoFrame *, int, int, int, int, int, int, int, int) override {}
	void ReleaseFrame(IVideoFrame *pFrame) override
	{
		m_vecReleased.push_back(pFrame);
		if (m_bDeleteReleased)
			delete pFrame;
	}

	std::vector<IVideoFrame *> m_vecReleased;

private:
	bool m_bDeleteReleased;
};
