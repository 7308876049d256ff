#pragma once
// The log facility of a media library: one process-wide callback with its context and one
// minimum level per library. Each library keeps its own CMediaLog.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace medialog {

constexpr int k_cchMessageMax = 1023;
constexpr int k_nErrorLevel = 3;

// The callback in place at load: errors to standard error, the rest to standard output.
template <class ELevel>
void LogStandardOutput(void *, ELevel eLevel, const char *pszMessage)
{
	if ((int)eLevel == k_nErrorLevel)
	{
		fputs(pszMessage, stderr);
		return;
	}
	fputs(pszMessage, stdout);
	fflush(stdout);
}

// Messages come from the caller's thread and from the engine's or SDL's threads, so the
// state is atomic or under the lock; the callback runs outside the lock, so that it may
// change the log state.
template <class ELevel>
class CMediaLog
{
public:
	using Function_t = void (*)(void *pContext, ELevel eLevel, const char *pszMessage);

	constexpr explicit CMediaLog(ELevel eLevelAtLoad) : m_nLevel((int)eLevelAtLoad) {}

	void SetLevel(ELevel eLevel) { m_nLevel.store((int)eLevel, std::memory_order_relaxed); }

	void SetFunction(Function_t pfnLog, void *pContext)
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		m_pfnLog = pfnLog;
		m_pContext = pContext;
	}

	// Formats the message, cut to 1023 characters, for the callback when its level is at
	// least the minimum.
	void LogV(ELevel eLevel, const char *pszFormat, va_list args)
	{
		if ((int)eLevel < m_nLevel.load(std::memory_order_relaxed))
			return;
		Function_t pfnLog;
		void *pContext;
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			pfnLog = m_pfnLog;
			pContext = m_pContext;
		}
		if (!pfnLog)
			return;
		char szMessage[k_cchMessageMax + 1];
		vsnprintf(szMessage, sizeof(szMessage), pszFormat, args);
		szMessage[k_cchMessageMax] = '\0';
		pfnLog(pContext, eLevel, szMessage);
	}

private:
	std::atomic<int> m_nLevel;
	std::mutex m_Mutex;
	Function_t m_pfnLog = LogStandardOutput<ELevel>;
	void *m_pContext = nullptr;
};

} // namespace medialog
