#pragma once
// A connection to the presentation engine for audio, with the device manager and the output
// and input streams created on it.
#include <vector>

#include <cstdint>
#include "media/audio/PNAudio.h"
#include "media/audio/PNAudioDeviceManager.h"

class CPNAudioContext;

// Output and input streams; the context deletes either kind through this base.
class CPNAudioStreamBase
{
public:
	explicit CPNAudioStreamBase(CPNAudioContext *pContext) : m_pContext(pContext) {}
	virtual ~CPNAudioStreamBase() = default;
	CPNAudioStreamBase(const CPNAudioStreamBase &) = delete;
	CPNAudioStreamBase &operator=(const CPNAudioStreamBase &) = delete;

	CPNAudioContext *GetContext() const { return m_pContext; }

protected:
	CPNAudioContext *m_pContext;
};

class CPNAudioContext
{
public:
	CPNAudioContext() = default;
	~CPNAudioContext();
	CPNAudioContext(const CPNAudioContext &) = delete;
	CPNAudioContext &operator=(const CPNAudioContext &) = delete;

	bool BInit();
	int GetSpeakerCount();
	int GetHDMISpeakerCount();
	CPNAudioStream *CreateOutputStream(int nSampleRate, int nChannels, int nFrameBytes, bool bLowLatency);
	CPNAudioInputStream *CreateInputStream(PNAudioInputStreamChangedFunction pfnChanged,
	                                       PNAudioInputStreamDataFunction pfnData, void *pUser);
	// Removes every list entry of the stream and deletes it.
	void FreeStream(CPNAudioStreamBase *pStream);

	uint32_t GetEngine() const { return m_hEngine; }
	CPNAudioDeviceManager &GetDeviceManager() { return m_DeviceManager; }

	// The stream behind a handle that an export was given, null when it is no live stream.
	static CPNAudioStreamBase *FindStream(const void *pHandle);

private:
	void AddStream(const void *pHandle, CPNAudioStreamBase *pStream);

	uint32_t m_hEngine = 0;
	std::vector<CPNAudioStreamBase *> m_Streams;
	CPNAudioDeviceManager m_DeviceManager;
};
