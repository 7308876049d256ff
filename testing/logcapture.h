#pragma once
// Captures the program's log lines (the SDL application log) while it lives. Lines from
// any thread are kept; the previous output function comes back at the end.
#include <SDL2/SDL_log.h>

#include <mutex>
#include <string>
#include <vector>

class CLogCapture
{
public:
	CLogCapture();
	~CLogCapture();
	CLogCapture(const CLogCapture &) = delete;
	CLogCapture &operator=(const CLogCapture &) = delete;

	std::vector<std::string> Lines() const;
	// Lines that contain the text.
	int Count(const std::string &text) const;
	void Clear();

private:
	static void Output(void *pUser, int nCategory, SDL_LogPriority ePriority, const char *pszMessage);

	mutable std::mutex m_lock;
	std::vector<std::string> m_lines;
	SDL_LogOutputFunction m_pfnOld = nullptr;
	void *m_pOld = nullptr;
};
