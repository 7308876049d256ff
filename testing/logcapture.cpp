/*
 * Hands its own address to SDL as the callback's user pointer, so that the static callback can
 * reach the line store it shares with the readers under one mutex.
 */
#include "testing/logcapture.h"

CLogCapture::CLogCapture()
{
	SDL_LogGetOutputFunction(&m_pfnOld, &m_pOld);
	SDL_LogSetOutputFunction(Output, this);
}

CLogCapture::~CLogCapture()
{
	// Nested captures must end in reverse order, or this puts back a callback whose object is
	// gone.
	SDL_LogSetOutputFunction(m_pfnOld, m_pOld);
}

void CLogCapture::Output(void *pUser, int, SDL_LogPriority, const char *pszMessage)
{
	CLogCapture *pThis = static_cast<CLogCapture *>(pUser);
	std::lock_guard<std::mutex> lock(pThis->m_lock);
	pThis->m_lines.push_back(pszMessage);
}

std::vector<std::string> CLogCapture::Lines() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_lines;
}

int CLogCapture::Count(const std::string &text) const
{
	std::lock_guard<std::mutex> lock(m_lock);
	int n = 0;
	for (const std::string &line : m_lines)
		n += line.find(text) != std::string::npos;
	return n;
}

void CLogCapture::Clear()
{
	std::lock_guard<std::mutex> lock(m_lock);
	m_lines.clear();
}
