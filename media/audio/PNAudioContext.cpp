/*
 * Connects to the presentation engine, reports the speaker count and owns the streams created on
 * the connection. Each stream is recorded twice: in its context's list, which drives teardown, and
 * in a map shared by all contexts, which turns a caller's handle back into a stream. BInit has to
 * succeed before the HDMI sink is queried, since that call uses the engine handle.
 */
#include "media/audio/PNAudioContext.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "media/audio/PNAudioInputStream.h"
#include "media/audio/PNAudioLog.h"
#include "media/audio/PNAudioStream.h"
#include "media/audio/soundconfiguration.h"
#include "platform/pe/osal.h"
#include "platform/pe/peagent.h"

namespace pnaudio {

namespace {

// Handles given out, so that PNAudio_FreeStream can tell an output stream from an input
// stream and refuse anything else.
std::mutex s_StreamsLock;
// Maps the address given to the caller to the base pointer. The two are kept apart because a base
// subobject need not share the address of its derived object.
std::unordered_map<const void *, CPNAudioStreamBase *> s_Streams;

// Searches by value, because the caller has the base pointer and not the handle that serves as
// key.
void ForgetStream(CPNAudioStreamBase *pStream)
{
	std::lock_guard<std::mutex> lock(s_StreamsLock);
	for (auto it = s_Streams.begin(); it != s_Streams.end();)
	{
		if (it->second == pStream)
			it = s_Streams.erase(it);
		else
			++it;
	}
}

} // namespace

} // namespace pnaudio

using namespace pnaudio;

CPNAudioContext::~CPNAudioContext()
{
	// FreeStream takes the entry out of m_Streams, so the front changes each round and the loop
	// ends. Streams go first, while the engine and the device manager still exist.
	while (!m_Streams.empty())
		FreeStream(m_Streams.front());
	if (m_hEngine != 0)
	{
		MV_PE_Remove(m_hEngine);
		m_hEngine = 0;
	}
	// The device manager shuts down as it is destroyed, after this.
}

bool CPNAudioContext::BInit()
{
	MV_OSAL_Init();
	MV_PE_RESULT r = MV_PE_Init(&m_hEngine);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_Init() failed, error code %x\n", r);
		m_hEngine = 0;
		return false;
	}
	return true;
}

int CPNAudioContext::GetSpeakerCount()
{
	// A nonzero saved configuration wins; 0 means that the HDMI sink decides.
	int nSpeakers = ReadSpeakerConfiguration();
	if (nSpeakers != 0)
		return nSpeakers;
	return GetHDMISpeakerCount();
}

int CPNAudioContext::GetHDMISpeakerCount()
{
	MV_PE_HDMI_SINK_CAPS caps;
	// The result of the query is not looked at: if it fills in nothing, the valid byte stays 0 and
	// the answer is 2.
	memset(&caps, 0, sizeof(caps));
	MV_PE_VOutHDMIGetSinkCaps(m_hEngine, 1, &caps);
	if (caps.aucBytes[MV_PE_SINK_CAPS_VALID] == 0)
		return 2;
	uint8_t ubSpeakers = caps.aucBytes[MV_PE_SINK_CAPS_SPEAKERS];
	// The stricter mask comes first, since 0x0F also passes the 0x09 test. For example 0x0F gives
	// 6, 0x0B gives 4 and 0x01 gives 2.
	if ((ubSpeakers & 0x0F) == 0x0F)
		return 6;
	if ((ubSpeakers & 0x09) == 0x09)
		return 4;
	return 2;
}

CPNAudioStream *CPNAudioContext::CreateOutputStream(int nSampleRate, int nChannels, int nFrameBytes, bool bLowLatency)
{
	CPNAudioStream *pStream = new (std::nothrow) CPNAudioStream(this);
	if (!pStream)
		return nullptr;
	if (!pStream->BInit(nSampleRate, nChannels, nFrameBytes, bLowLatency))
	{
		// Not yet in the list or the map, so a plain delete through the base's virtual destructor
		// is enough.
		delete static_cast<CPNAudioStreamBase *>(pStream);
		return nullptr;
	}
	AddStream(pStream, pStream);
	return pStream;
}

CPNAudioInputStream *CPNAudioContext::CreateInputStream(PNAudioInputStreamChangedFunction pfnChanged,
                                                        PNAudioInputStreamDataFunction pfnData, void *pUser)
{
	CPNAudioInputStream *pStream = new (std::nothrow) CPNAudioInputStream(this, pfnChanged, pfnData, pUser);
	if (!pStream)
		return nullptr;
	AddStream(pStream, pStream);
	return pStream;
}

void CPNAudioContext::AddStream(const void *pHandle, CPNAudioStreamBase *pStream)
{
	m_Streams.push_back(pStream);
	std::lock_guard<std::mutex> lock(s_StreamsLock);
	s_Streams[pHandle] = pStream;
}

void CPNAudioContext::FreeStream(CPNAudioStreamBase *pStream)
{
	// Leaves the list and the map before it is deleted, so FindStream cannot hand out a pointer to
	// a destroyed stream.
	m_Streams.erase(std::remove(m_Streams.begin(), m_Streams.end(), pStream), m_Streams.end());
	ForgetStream(pStream);
	delete pStream;
}

CPNAudioStreamBase *CPNAudioContext::FindStream(const void *pHandle)
{
	std::lock_guard<std::mutex> lock(s_StreamsLock);
	auto it = s_Streams.find(pHandle);
	return it == s_Streams.end() ? nullptr : it->second;
}
