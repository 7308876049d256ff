/*
 * Answers the PNAudio_ calls from one shared state, so that tests can script the results and read
 * back what was called and played. An output frame goes from PNAudio_BeginFrame, which lends the
 * open buffer, to PNAudio_SubmitFrame, which stores a copy of it. The state is guarded by s_Mutex,
 * but FakePNAudio returns a bare reference and leaves the locking to its caller. Creating a
 * context or an output stream raises the live count, and the frees lower it.
 */
#include "fakepnaudio.h"

#include <cstdio>

namespace
{
FakePNAudio_t s_Fake;
std::mutex s_Mutex;
// Distinct non-null handles; never dereferenced.
char s_rgHandles[3];

// Takes no lock: the caller already holds s_Mutex, which one thread may not lock twice.
void Record(const std::string &s) { s_Fake.m_vecCalls.push_back(s); }
} // namespace

FakePNAudio_t &FakePNAudio() { return s_Fake; }
std::mutex &FakePNAudioMutex() { return s_Mutex; }
void ResetFakePNAudio()
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	// The live count goes back to zero as well, so handles still open have to be freed before a
	// reset.
	s_Fake = FakePNAudio_t();
}

extern "C" {
void PNAudio_SetLogLevel(EPNAudioLog) {}
void PNAudio_SetLogFunction(PNAudioLogFunction, void *)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	Record("SetLogFunction");
}
CPNAudioContext *PNAudio_CreateContext(void)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	Record("CreateContext");
	if (s_Fake.m_bCreateFails)
		return nullptr;
	++s_Fake.m_nLiveHandles;
	return reinterpret_cast<CPNAudioContext *>(&s_rgHandles[0]);
}
int PNAudio_GetSpeakerCount(CPNAudioContext *) { return 2; }
CPNAudioStream *PNAudio_CreateStream(CPNAudioContext *pContext, int nSampleRate, int nChannels, int nFrameBytes,
                                     bool bLowLatency)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	char sz[128];
	snprintf(sz, sizeof(sz), "CreateStream(%d, %d, %d, %d)", nSampleRate, nChannels, nFrameBytes, int(bLowLatency));
	Record(sz);
	// The call is recorded before this check, so refused attempts show up in the calls too.
	if (!pContext || s_Fake.m_bCreateFails)
		return nullptr;
	s_Fake.m_nFrameBytes = nFrameBytes;
	++s_Fake.m_nLiveHandles;
	return reinterpret_cast<CPNAudioStream *>(&s_rgHandles[1]);
}
void *PNAudio_BeginFrame(CPNAudioStream *pStream)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	Record("BeginFrame");
	if (!pStream)
		return nullptr;
	if (s_Fake.m_nBeginFrameRefusals > 0)
	{
		--s_Fake.m_nBeginFrameRefusals;
		return nullptr;
	}
	// Refilled for each frame, so that bytes left from the previous one cannot pass for newly
	// written ones.
	s_Fake.m_vecOpenFrame.assign(size_t(s_Fake.m_nFrameBytes), k_ubFakeFrameFill);
	return s_Fake.m_vecOpenFrame.data();
}
void PNAudio_SubmitFrame(CPNAudioStream *pStream)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	Record("SubmitFrame");
	if (pStream)
		s_Fake.m_vecSubmitted.push_back(s_Fake.m_vecOpenFrame);
}
int PNAudio_GetQueuedAudioSamples(CPNAudioStream *pStream)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	return pStream ? s_Fake.m_nQueuedSamples : 0;
}
void PNAudio_FreeStream(void *pStream)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	Record("FreeStream");
	if (pStream)
		--s_Fake.m_nLiveHandles;
}
void PNAudio_FreeContext(CPNAudioContext *pContext)
{
	std::lock_guard<std::mutex> lock(s_Mutex);
	Record("FreeContext");
	if (pContext)
		--s_Fake.m_nLiveHandles;
}
CPNAudioInputStream *PNAudio_CreateInputStream(CPNAudioContext *pContext, PNAudioInputStreamChangedFunction pfnChanged,
                                               PNAudioInputStreamDataFunction pfnData, void *pUser)
{
	int nChannels = 0, nFrequency = 0;
	CPNAudioInputStream *pStream = nullptr;
	{
		// The lock covers only this block: the callback below may call into the fake again, which
		// would lock s_Mutex a second time on the same thread. The input stream does not raise the
		// live count.
		std::lock_guard<std::mutex> lock(s_Mutex);
		Record("CreateInputStream");
		if (!pContext || s_Fake.m_bCreateFails)
			return nullptr;
		s_Fake.m_pfnChanged = pfnChanged;
		s_Fake.m_pfnData = pfnData;
		s_Fake.m_pUser = pUser;
		nChannels = s_Fake.m_nInputChannels;
		nFrequency = s_Fake.m_nInputFrequency;
		pStream = reinterpret_cast<CPNAudioInputStream *>(&s_rgHandles[2]);
	}
	// The current capture format is announced at once.
	pfnChanged(pUser, pStream, nChannels, nFrequency);
	return pStream;
}
}
