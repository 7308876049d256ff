#pragma once
// A recording stand-in for the PNAudio_ exports, compiled into the test program so that
// it takes the place of the shared library's. One process-wide state; tests reset it.
#include "media/audio/PNAudio.h"

#include <mutex>
#include <string>
#include <vector>

struct FakePNAudio_t
{
	// Canned answers.
	int m_nQueuedSamples = 0;
	int m_nBeginFrameRefusals = 0; // the next this many BeginFrame calls give null
	bool m_bCreateFails = false;   // context and streams come back null
	int m_nInputChannels = 0;
	int m_nInputFrequency = 0;

	// Records.
	std::vector<std::string> m_vecCalls;
	std::vector<std::vector<unsigned char>> m_vecSubmitted;
	int m_nFrameBytes = 0;
	std::vector<unsigned char> m_vecOpenFrame;
	PNAudioInputStreamChangedFunction m_pfnChanged = nullptr;
	PNAudioInputStreamDataFunction m_pfnData = nullptr;
	void *m_pUser = nullptr;
	int m_nLiveHandles = 0;
};

// The state under its lock; the capture callbacks of threaded tests come from other threads.
FakePNAudio_t &FakePNAudio();
std::mutex &FakePNAudioMutex();
void ResetFakePNAudio();
// Bytes the fake writes into every frame it hands out, so that unwritten bytes show.
constexpr unsigned char k_ubFakeFrameFill = 0xCD;
