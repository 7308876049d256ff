#pragma once
// A hardware back-end for frame tests: it counts the frames it was asked to show (keeping
// the last frame and its rectangles), takes frames back, records them and, when asked,
// deletes them as a back-end that allocated them would.
#include "streaming/client/videoaccel.h"

#include <vector>

class CFakeVideoAccel : public IVideoAccel
{
public:
	explicit CFakeVideoAccel(bool bDeleteReleased) : m_bDeleteReleased(bDeleteReleased) {}

	bool BInit() override { return true; }
	void Quit() override {}
	void GetInfo(CUtlString *) override {}
	void RenderFrame(IVideoFrame *pFrame, int nSrcX, int nSrcY, int nSrcWidth, int nSrcHeight, int nDstX, int nDstY,
	                 int nDstWidth, int nDstHeight) override
	{
		++m_nRendered;
		m_pLastRendered = pFrame;
		m_LastSource = {nSrcX, nSrcY, nSrcWidth, nSrcHeight};
		m_LastOutput = {nDstX, nDstY, nDstWidth, nDstHeight};
	}
	void ReleaseFrame(IVideoFrame *pFrame) override
	{
		m_vecReleased.push_back(pFrame);
		if (m_bDeleteReleased)
			delete pFrame;
	}

	struct Rect_t
	{
		int x, y, w, h;
	};
	int m_nRendered = 0;
	IVideoFrame *m_pLastRendered = nullptr; // may be released since
	Rect_t m_LastSource{}, m_LastOutput{};
	std::vector<IVideoFrame *> m_vecReleased;

private:
	bool m_bDeleteReleased;
};
